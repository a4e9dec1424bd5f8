#!/usr/bin/env bash
# Starts the whole local setup in the foreground: the local chain (trovexacon-devchain, node on
# 127.0.0.1:37100 and endorser on 127.0.0.1:8848), the service on port 8000 against it, and the
# demo page of web/ on http://127.0.0.1:3000, a second origin, so that the page's calls to the
# service are cross-origin requests with a preflight, as from any browser front end.
# Every run makes fresh throwaway accounts and a fresh genesis under .devchain/<session>/.
# Ctrl-C stops all three.
#
# Settings (environment):
#   DEVCHAIN_CRYPTO=xchain|gm     crypto suite of the accounts and the service (default xchain)
#   DEVCHAIN_COMPLIANCE=0|1       route writes through the endorser (default 0)
#   DEVCHAIN_COMPLIANCE_FEE=0|1   with compliance checks, pay the endorser a fee transaction
#   DEVCHAIN_TX_VERSION=N         transaction version under compliance checks (default 1)
#   DEVCHAIN_BUILD_DIR=dir        build directory (default build)
#   DEVCHAIN_STATE_DIR=dir        where the session folders go (default .devchain)
#   DEVCHAIN_SKIP_BUILD=1         use the programs already built there; install and build nothing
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

session="$state/$(date +%Y%m%d-%H%M%S)"
mkdir -p -m 700 "$state"
mkdir -p "$session/conf"
chmod 700 "$session"
umask 077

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
  echo "dev-run: stopped; session files are in $session" >&2
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

"$build"/devchain/trovexacon-devchain --genesis "$session/genesis.yaml" \
  --ready-file "$session/devchain.ready" 2> >(tee "$session/devchain.log" >&2) &
pids+=($!)
for _ in $(seq 100); do [[ -f "$session/devchain.ready" ]] && break; sleep 0.1; done
[[ -f "$session/devchain.ready" ]] || { echo "dev-run: the local chain did not start" >&2; exit 1; }

(cd "$session" && TROVEXACON_NODE=127.0.0.1:37100 TROVEXACON_QUERY_MNEMONIC="$query_mnemonic" \
  exec "$build/service/trovexacon") &
pids+=($!)
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null && break; sleep 0.1; done

# The page is served from a copy of its files, so that nothing else under web/ (its tests and
# their node modules) is on offer. Debian's own python3 serves it; its request log goes to a file.
mkdir "$session/web"
cp "$root"/web/index.html "$root"/web/style.css "$root"/web/*.mjs "$session/web/"
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$session/web" "$web_port" \
  >"$session/web.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null && break; sleep 0.1; done

cat <<TEXT

==== trovexacon local setup (crypto $crypto_suite, compliance checks $compliance_yaml) ====
Writer mnemonic (a THROWAWAY development account made for this session; never fund it with
anything of value):
  $writer_mnemonic
Writer address:    $writer_address
Contract account:  $contract_account  (funded; the writer may sign for it; administrator)
Session files:     $session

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
