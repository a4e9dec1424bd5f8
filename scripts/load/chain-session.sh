# Sourced by the load scripts that run the service against the local chain: installs what is
# missing, builds the three programs, refuses ports that are taken, and makes a session folder
# under .devchain/ with a query account, a writer account, its funded contract account and the
# genesis file and conf/sdk.yaml of the session.
#
# new_chain_session NAME UTXOS sets: session, tool, query_mnemonic, query_address,
# writer_mnemonic, writer_address, contract_account. Needs: root, build. LOAD_CRYPTO (xchain or
# gm, default xchain) is the crypto suite of the accounts and of the session's conf/sdk.yaml.
# make_chain_session NAME UTXOS makes only the session folder, for a script that has built
# the programs already and runs in a network namespace of its own (no install, no port check).
# stop_children_on_exit empties pids and stops every process whose pid is added to it when the
# script exits.
new_chain_session() {
  local name=$1 utxos=$2 port
  scripts/install-deps.sh --bench
  cmake -S . -B "$build" -G Ninja >/dev/null
  cmake --build "$build" --target trovexacon trovexacon-devchain trovexacon-devchain-account

  for port in 37100 8848 8000; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$name: port $port is already in use" >&2
      exit 1
    fi
  done
  make_chain_session "$name" "$utxos"
}

make_chain_session() {
  local name=$1 utxos=$2
  session="$root/.devchain/$name-$(date +%Y%m%d-%H%M%S)"
  mkdir -p "$session/conf"
  chmod 700 "$root/.devchain" "$session"

  tool="$build/devchain/trovexacon-devchain-account"
  load_crypto="${LOAD_CRYPTO:-xchain}"
  IFS=$'\t' read -r query_mnemonic query_address < <("$tool" --crypto "$load_crypto")
  IFS=$'\t' read -r writer_mnemonic writer_address < <("$tool" --crypto "$load_crypto")
  contract_account="XC7777777777777777@xuper"

  cat >"$session/genesis.yaml" <<YAML
chain: xuper
accounts:
  - {name: "$contract_account", signers: ["$writer_address"]}
funds:
  - {to: "$contract_account", amount: 1000000000, utxos: $utxos}
admins: ["$contract_account"]
YAML
  printf 'crypto: %s\n' "$load_crypto" >"$session/conf/sdk.yaml"
}

stop_children_on_exit() {
  pids=()
  trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT
}
