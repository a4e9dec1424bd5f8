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

# Helpers of the scripts that run the chain and the service themselves (scripts/load-idle.sh,
# scripts/soak.sh, scripts/attack.sh):
# enter_load_namespace SCRIPT ARGS... re-runs the script in a network namespace of its own with
# its loopback up (port 8000 is free there whatever runs on the host), once: LOAD_IN_NAMESPACE=1
# marks the second run.
# build_and_enter_load_namespace NAME SCRIPT ARGS... does what a load script needs first, on the
# host: the bench packages, the three programs in $build, a check that $old_build (when set)
# holds a service (NAME starts the message), then enter_load_namespace. Inside the namespace it
# does nothing.
# on_cpus CPUS COMMAND... runs the command on that taskset list (empty: any CPU), in the
# foreground (in a background job, $! would be the function's shell, not the command).
# start_devchain CPUS starts the session's chain (chain_pid). start_trovexacon BUILD CPUS
# [NAME=VALUE...] starts BUILD's service in the session folder with the query account and those
# settings, its access log to $session/access.log and standard error to $session/service.err,
# and waits for port 8000 (service_pid); stop_trovexacon stops it and waits for the port to
# close. Both add their pid to pids (stop_children_on_exit).
# seed_record ID writes one record with the writer account.
# proc_rss_kib, proc_fds, proc_threads and proc_cpu_seconds PID read /proc.
enter_load_namespace() {
  [[ "${LOAD_IN_NAMESPACE:-}" == 1 ]] && return 0
  exec unshare -n env LOAD_IN_NAMESPACE=1 bash -c 'ip link set lo up && exec "$0" "$@"' "$@"
}

build_and_enter_load_namespace() {
  local name=$1
  shift
  [[ "${LOAD_IN_NAMESPACE:-}" == 1 ]] && return 0
  scripts/install-deps.sh --bench
  [[ -f "$build/CMakeCache.txt" ]] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target trovexacon trovexacon-devchain trovexacon-devchain-account
  if [[ -n "${old_build:-}" && ! -x "$old_build/service/trovexacon" ]]; then
    echo "$name: no service binary in $old_build" >&2
    exit 1
  fi
  enter_load_namespace "$@"
}

on_cpus() {
  local cpus=$1
  shift
  if [[ -n "$cpus" ]]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

start_devchain() {
  rm -f "$session/devchain.ready"
  ${1:+taskset -c "$1"} "$build/devchain/trovexacon-devchain" --genesis "$session/genesis.yaml" \
    --ready-file "$session/devchain.ready" 2>>"$session/devchain.log" &
  chain_pid=$!
  pids+=("$chain_pid")
  for _ in $(seq 100); do [[ -f "$session/devchain.ready" ]] && return 0; sleep 0.1; done
  echo "the local chain did not start: $(tail -3 "$session/devchain.log")" >&2
  return 1
}

start_trovexacon() {
  local service_build=$1 cpus=$2
  shift 2
  (cd "$session" && exec env TROVEXACON_NODE=127.0.0.1:37100 \
    TROVEXACON_QUERY_MNEMONIC="$query_mnemonic" "$@" \
    ${cpus:+taskset -c "$cpus"} "$service_build/service/trovexacon" \
    >>"$session/access.log" 2>>"$session/service.err") &
  service_pid=$!
  pids+=("$service_pid")
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null && return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "trovexacon did not start: $(tail -3 "$session/service.err")" >&2
  return 1
}

stop_trovexacon() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null || break; sleep 0.1; done
}

seed_record() {
  local reply
  reply=$(curl -s http://127.0.0.1:8000/create --data-urlencode "id=$1" --data-urlencode desc=seed \
    --data-urlencode "account=$writer_mnemonic" --data-urlencode "contractAccount=$contract_account")
  [[ "$reply" == *TxID:* ]] || { echo "seeding record $1 failed: $reply" >&2; return 1; }
}

proc_rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
proc_threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
proc_fds() { ls "/proc/$1/fd" | wc -l; }
proc_cpu_seconds() { awk -v t="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); print ($12 + $13) / t}' "/proc/$1/stat"; }
