#!/usr/bin/env bash
# Starts the whole local setup in the foreground: the local chain (trovexacon-devchain, node on
# 127.0.0.1:37100 and endorser on 127.0.0.1:8848), the service on port 8000 against it, and the
# demo page of web/ on http://127.0.0.1:3000, a second origin, so that the page's calls to the
# service are cross-origin requests with a preflight, as from any browser front end.
# The first run makes throwaway accounts, a genesis and a session folder .devchain/<session>/
# (owner-only) whose ledger/ keeps the chain's state; a later run resumes the last session, its
# accounts and records included, until DEVCHAIN_FRESH=1 makes a new one. Ctrl-C stops all three.
#
# Settings (environment):
#   DEVCHAIN_CRYPTO=xchain|gm     crypto suite of the accounts and the service (default xchain)
#   DEVCHAIN_COMPLIANCE=0|1       route writes through the endorser (default 0)
#   DEVCHAIN_COMPLIANCE_FEE=0|1   with compliance checks, pay the endorser a fee transaction
#   DEVCHAIN_TX_VERSION=N         transaction version under compliance checks (default 1)
#   DEVCHAIN_BUILD_DIR=dir        build directory (default build)
#   DEVCHAIN_STATE_DIR=dir        where the session folders go (default .devchain)
#   DEVCHAIN_SKIP_BUILD=1         use the programs already built there; install and build nothing
#   DEVCHAIN_FRESH=1              start a new session instead of resuming the last one
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
crypto_suite="${DEVCHAIN_CRYPTO:-xchain}"
compliance="${DEVCHAIN_COMPLIANCE:-0}"
compliance_fee="${DEVCHAIN_COMPLIANCE_FEE:-0}"
tx_version="${DEVCHAIN_TX_VERSION:-1}"
build="$(realpath -m "${DEVCHAIN_BUILD_DIR:-build}")"
state="$(realpath -m "${DEVCHAIN_STATE_DIR:-.devchain}")"
web_port=3000

if [[ "${DEVCHAIN_SKIP_BUILD:-0}" != 1 ]]; then
  scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target trovexacon trovexacon-devchain trovexacon-devchain-account
fi

for port in 37100 8848 8000 "$web_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "dev-run: port $port is already in use; stop whatever holds it first" >&2
    exit 1
  fi
done

mkdir -p -m 700 "$state"
umask 077
# The last session is named in $state/last-session; its session.env (owner-only, like the
# genesis beside it) holds its accounts. Sessions made before sessions could be resumed have
# none and are not resumed.
session=""
if [[ "${DEVCHAIN_FRESH:-0}" != 1 && -f "$state/last-session" ]]; then
  last="$state/$(cat "$state/last-session")"
  if [[ -f "$last/session.env" && -d "$last/ledger" ]]; then session="$last"; fi
fi

if [[ -n "$session" ]]; then
  # shellcheck source=/dev/null
  source "$session/session.env"
  if [[ "$session_crypto" != "$crypto_suite" ]]; then
    echo "dev-run: the last session ($session) has $session_crypto accounts, not $crypto_suite;" \
      "set DEVCHAIN_CRYPTO=$session_crypto to resume it, or DEVCHAIN_FRESH=1 for a new session" >&2
    exit 1
  fi
  resumed=1
else
  resumed=0
  session="$state/$(date +%Y%m%d-%H%M%S)"
  mkdir -p "$session/conf"
  chmod 700 "$session"

  new_account() { "$build"/devchain/trovexacon-devchain-account --crypto "$crypto_suite"; }
  IFS=$'\t' read -r query_mnemonic query_address < <(new_account)
  IFS=$'\t' read -r writer_mnemonic writer_address < <(new_account)
  IFS=$'\t' read -r endorser_mnemonic endorser_address < <("$build"/devchain/trovexacon-devchain-account)
  contract_account="XC$(printf '%016d' "$(( (RANDOM << 30 | RANDOM << 15 | RANDOM) % 10000000000000000 ))")@xuper"
  fee_address="XBbhR82cB6PvaLJs3D4uB9f12bhmKkHeX"

  cat >"$session/genesis.yaml" <<YAML
# Local development chain, made by scripts/dev-run.sh. Throwaway accounts only.
chain: xuper
accounts:
  - name: "$contract_account"
    signers: ["$writer_address"]
funds:
  - {to: "$contract_account", amount: 100000000, utxos: 64}
  - {to: "$writer_address", amount: 100000000, utxos: 64}
  # Queries pay nothing, but with the endorser fee on their selection must cover the fee.
  - {to: "$query_address", amount: 1000000, utxos: 16}
admins: ["$contract_account"]
endorser:
  mnemonic: "$endorser_mnemonic"
  address: "$endorser_address"
  fee: 10
  feeAddress: "$fee_address"
YAML
  {
    printf 'session_crypto=%q\n' "$crypto_suite"
    printf 'query_mnemonic=%q\nquery_address=%q\n' "$query_mnemonic" "$query_address"
    printf 'writer_mnemonic=%q\nwriter_address=%q\n' "$writer_mnemonic" "$writer_address"
    printf 'endorser_address=%q\ncontract_account=%q\nfee_address=%q\n' \
      "$endorser_address" "$contract_account" "$fee_address"
  } >"$session/session.env"
  mkdir -p "$session/ledger"
  basename "$session" >"$state/last-session"
fi

compliance_yaml=false; [[ "$compliance" == 1 ]] && compliance_yaml=true
fee_yaml=false; [[ "$compliance_fee" == 1 ]] && fee_yaml=true
cat >"$session/conf/sdk.yaml" <<YAML
endorseServiceHost: "127.0.0.1:8848"
complianceCheck:
  isNeedComplianceCheck: $compliance_yaml
  isNeedComplianceCheckFee: $fee_yaml
  complianceCheckEndorseServiceFee: 10
  complianceCheckEndorseServiceFeeAddr: "$fee_address"
  complianceCheckEndorseServiceAddr: "$endorser_address"
crypto: "$crypto_suite"
txVersion: $tx_version
YAML

pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "dev-run: stopped; session files are in $session (the next run resumes it)" >&2
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

rm -f "$session/devchain.ready"
"$build"/devchain/trovexacon-devchain --genesis "$session/genesis.yaml" --state-dir "$session/ledger" \
  --ready-file "$session/devchain.ready" 2> >(tee -a "$session/devchain.log" >&2) &
pids+=($!)
for _ in $(seq 100); do [[ -f "$session/devchain.ready" ]] && break; sleep 0.1; done
[[ -f "$session/devchain.ready" ]] || { echo "dev-run: the local chain did not start" >&2; exit 1; }

(cd "$session" && TROVEXACON_NODE=127.0.0.1:37100 TROVEXACON_QUERY_MNEMONIC="$query_mnemonic" \
  exec "$build/service/trovexacon") &
pids+=($!)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null && break; sleep 0.1; done

# The page is served from a copy of its files, so that nothing else under web/ (its tests and
# their node modules) is on offer. Debian's own python3 serves it; its request log goes to a file.
rm -rf "$session/web"
mkdir "$session/web"
cp "$root"/web/index.html "$root"/web/style.css "$root"/web/*.mjs "$session/web/"
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$session/web" "$web_port" \
  >>"$session/web.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null && break; sleep 0.1; done

if [[ $resumed == 1 ]]; then
  session_line="Resumed the last session, its records kept (DEVCHAIN_FRESH=1 starts a new one)."
else
  session_line="New session; the next run resumes it (DEVCHAIN_FRESH=1 starts a new one)."
fi
cat <<TEXT

==== trovexacon local setup (crypto $crypto_suite, compliance checks $compliance_yaml) ====
$session_line
Writer mnemonic (a THROWAWAY development account made for this session; never fund it with
anything of value):
  $writer_mnemonic
Writer address:    $writer_address
Contract account:  $contract_account  (funded; the writer may sign for it; administrator)
Session files:     $session  (chain state in ledger/)

Demo page:         http://127.0.0.1:$web_port/
  (paste the writer mnemonic and the contract account above into it; it calls the service on
  http://127.0.0.1:8000 from that second origin, with CORS preflights)

Try:
  curl -s http://127.0.0.1:8000/create --data-urlencode 'id=apple-1' --data-urlencode 'desc=a crate of apples' --data-urlencode 'account=$writer_mnemonic' --data-urlencode 'contractAccount=$contract_account'
  curl -s http://127.0.0.1:8000/update --data-urlencode 'id=apple-1' --data-urlencode 'desc=sold' --data-urlencode 'account=$writer_mnemonic' --data-urlencode 'contractAccount=$contract_account'
  curl -s http://127.0.0.1:8000/query --data-urlencode 'id=apple-1'

Ctrl-C stops the chain, the service and the page's server.
TEXT

status=0
wait -n "${pids[@]}" || status=$?
echo "dev-run: a program ended (status $status); stopping the others" >&2
