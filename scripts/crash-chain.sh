#!/usr/bin/env bash
# Crash test of the local chain's store: kill -9 the chain while /create traffic runs through
# the service, restart it on the same state directory, and check that nothing answered was lost
# and nothing is half applied. Each round:
#   1. starts the chain on the session's state directory (the first round also checks that a
#      second chain on it is refused) and the service against it;
#   2. queries, through the service, every record whose create the round before answered with
#      a TxID (scripts/crash/traffic.py query): each must be there with its description;
#   3. runs /create traffic from CRASH_CONNECTIONS connections, and once the first TxID is
#      answered waits a random CRASH_MIN_MS..CRASH_MAX_MS and kills the chain with SIGKILL;
#   4. audits the store (trovexacon-devchain --audit): every create answered so far in any
#      round is an accepted transaction with the answered ID, the stored state is exactly
#      what the accepted transactions make when replayed, and the unspent outputs plus the
#      fees burnt sum to the genesis funds.
# After the last round the chain is started once more for the queries of step 2.
# Runs in a private network namespace (the service's port is fixed); exits 1 at the first
# fault. The session folder (accounts, store, logs, answers) is under .devchain/ and is
# removed when the run passes, unless CRASH_KEEP=1.
#
# Settings (environment): CRASH_ROUNDS (default 20), CRASH_CONNECTIONS (default 64),
# CRASH_MIN_MS and CRASH_MAX_MS (default 200 and 3000), CRASH_BUILD_DIR (default build),
# CRASH_SKIP_BUILD=1 (use the programs already built there; ctest does), CRASH_KEEP=1.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$(realpath -m "${CRASH_BUILD_DIR:-build}")"

if [[ "${CRASH_IN_NAMESPACE:-}" != 1 ]]; then
  if [[ "${CRASH_SKIP_BUILD:-0}" != 1 ]]; then
    scripts/install-deps.sh
    cmake -S . -B "$build" -G Ninja >/dev/null
    cmake --build "$build" --target trovexacon trovexacon-devchain trovexacon-devchain-account
  fi
  ns=(unshare -n)
  [[ $(id -u) -eq 0 ]] || ns=(unshare -r -n)
  exec "${ns[@]}" env CRASH_IN_NAMESPACE=1 CRASH_BUILD_DIR="$build" \
    bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi

rounds="${CRASH_ROUNDS:-20}"
connections="${CRASH_CONNECTIONS:-64}"
min_ms="${CRASH_MIN_MS:-200}"
max_ms="${CRASH_MAX_MS:-3000}"

# shellcheck source=load/chain-session.sh
source scripts/load/chain-session.sh
make_chain_session crash 512
stop_children_on_exit
state="$session/ledger"
all_answers="$session/answered.tsv"
: >"$all_answers"
chain="$build/devchain/trovexacon-devchain"
export CRASH_ACCOUNT="$writer_mnemonic" CRASH_CONTRACT_ACCOUNT="$contract_account"

fail() { echo "crash-chain: $*" >&2; echo "crash-chain: session files in $session" >&2; exit 1; }

start_chain() {  # round
  rm -f "$session/devchain.ready"
  "$chain" --genesis "$session/genesis.yaml" --state-dir "$state" \
    --ready-file "$session/devchain.ready" 2>>"$session/devchain-$1.log" &
  chain_pid=$!
  pids+=($chain_pid)
  for _ in $(seq 300); do [[ -f "$session/devchain.ready" ]] && return; sleep 0.02; done
  fail "round $1: the chain did not start: $(tail -n 3 "$session/devchain-$1.log")"
}
start_service() {
  (cd "$session" && TROVEXACON_NODE=127.0.0.1:37100 TROVEXACON_QUERY_MNEMONIC="$query_mnemonic" \
    exec "$build/service/trovexacon" >/dev/null 2>>"$session/service.err") &
  service_pid=$!
  pids+=($service_pid)
  for _ in $(seq 300); do (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null && return; sleep 0.02; done
  fail "the service did not start"
}
stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
}
query_answered() {  # file round
  [[ -s "$1" ]] || return 0
  python3 scripts/crash/traffic.py query "$connections" "$1" 2>>"$session/traffic.log" ||
    fail "round $2: an answered create is missing after the restart: $(grep fault "$session/traffic.log" | head -n 3)"
}

total=0
previous=""
for round in $(seq "$rounds"); do
  start_chain "$round"
  if [[ $round == 1 ]]; then
    # A second chain on the same directory must be refused by the store's lock.
    if "$chain" --genesis "$session/genesis.yaml" --state-dir "$state" --listen 127.0.0.1:0 \
      --endorser-listen 127.0.0.1:0 2>"$session/second.log"; then
      fail "a second chain started on $state"
    fi
    grep -q "is in use by another chain" "$session/second.log" ||
      fail "the second chain said: $(cat "$session/second.log")"
  fi
  start_service
  query_answered "$previous" "$round"

  answers="$session/answered-$round.tsv"
  : >"$answers"
  python3 scripts/crash/traffic.py create "$connections" "$answers" "r$round" \
    2>>"$session/traffic.log" &
  traffic_pid=$!
  pids+=($traffic_pid)
  for _ in $(seq 500); do [[ -s "$answers" ]] && break; sleep 0.02; done
  [[ -s "$answers" ]] || fail "round $round: no create was answered with a TxID"
  delay_ms=$((min_ms + (RANDOM * 32768 + RANDOM) % (max_ms - min_ms + 1)))
  sleep "$(awk -v m="$delay_ms" 'BEGIN{printf "%.3f", m / 1000}')"
  kill -KILL "$chain_pid"
  wait "$chain_pid" 2>/dev/null || true
  # The service answers the calls that were in flight with errors; then the traffic stops.
  sleep 0.3
  kill -TERM "$traffic_pid"
  wait "$traffic_pid" || fail "round $round: the traffic failed"
  stop_service

  cat "$answers" >>"$all_answers"
  n=$(wc -l <"$answers")
  total=$((total + n))
  if ! "$chain" --genesis "$session/genesis.yaml" --state-dir "$state" --audit "$all_answers" \
    >"$session/audit-$round.out" 2>&1; then
    fail "round $round: the audit failed: $(head -n 5 "$session/audit-$round.out")"
  fi
  echo "crash-chain: round $round: killed after ${delay_ms} ms, $n creates answered with a TxID;" \
    "$(head -n 1 "$session/audit-$round.out")"
  previous=$answers
done

start_chain final
start_service
query_answered "$previous" final
stop_service
kill "$chain_pid"
wait "$chain_pid" 2>/dev/null || true
echo "crash-chain: passed: $rounds kills, $total answered creates all found with their TxIDs"
if [[ "${CRASH_KEEP:-0}" != 1 ]]; then rm -rf "$session"; fi
