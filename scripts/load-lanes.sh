#!/usr/bin/env bash
# What batching concurrent account derivations in SIMD lanes saves: POST /create at 64
# connections against the local chain, with the service started in turn with
# TROVEXACON_PBKDF2_LANES=scalar (every derivation on the scalar loop) and with the lanes the
# CPU offers (auto), same build, one chain, several rounds. Prints the service's CPU seconds per
# request (from /proc), throughput and latency of each run, and the ratio of the medians.
#
# Goal: CPU per request with the lanes at most 0.8x the scalar runs' with AVX2 (0.6x with
# AVX-512). Run it in a private network namespace when ports 8000/37100/8848 may be taken:
#   unshare -n bash -c 'ip link set lo up; scripts/load-lanes.sh'
#
# Settings (environment): LOAD_BUILD_DIR (default build), LOAD_DURATION seconds per run
# (default 10), LOAD_ROUNDS scalar/auto pairs (default 3), LOAD_CONNECTIONS (default 64),
# LOAD_THREADS wrk threads (default 4), LOAD_SERVICE_CPUS, LOAD_CHAIN_CPUS, LOAD_WRK_CPUS
# (taskset CPU lists; default: no pinning).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$(realpath -m "${LOAD_BUILD_DIR:-build}")"
duration="${LOAD_DURATION:-10}"
rounds="${LOAD_ROUNDS:-3}"
conns="${LOAD_CONNECTIONS:-64}"
wrk_threads="${LOAD_THREADS:-4}"
pin() {  # cpu-list command...: runs the command on those CPUs when a list is given
  local cpus=$1
  shift
  if [[ -n "$cpus" ]]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

# shellcheck source=load/chain-session.sh
source scripts/load/chain-session.sh
new_chain_session load-lanes 4096

chain_pid=""
service_pid=""
cleanup() {
  for pid in $service_pid $chain_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

taskset -c "${LOAD_CHAIN_CPUS:-0-$(($(nproc) - 1))}" "$build/devchain/trovexacon-devchain" --genesis "$session/genesis.yaml" \
  --ready-file "$session/devchain.ready" 2>"$session/devchain.log" &
chain_pid=$!
for _ in $(seq 100); do [[ -f "$session/devchain.ready" ]] && break; sleep 0.1; done

ticks=$(getconf CLK_TCK)
cpu_seconds() { awk -v t="$ticks" '{print ($14+$15)/t}' "/proc/$service_pid/stat"; }
export LOAD_LUA_DIR="$root/scripts/load" LOAD_ACCOUNT="$writer_mnemonic" \
  LOAD_CONTRACT_ACCOUNT="$contract_account"

lines=()
run() {  # lanes setting, round
  local lanes=$1 round=$2 before after line
  (cd "$session" && TROVEXACON_PBKDF2_LANES="$lanes" TROVEXACON_NODE=127.0.0.1:37100 \
    TROVEXACON_QUERY_MNEMONIC="$query_mnemonic" \
    exec taskset -c "${LOAD_SERVICE_CPUS:-0-$(($(nproc) - 1))}" "$build/service/trovexacon" \
    >/dev/null 2>"$session/service-$lanes-$round.err") &
  service_pid=$!
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null && break; sleep 0.1; done
  # A short warm-up, so that threads, connections and engines exist before the measurement.
  LOAD_RUN="w$lanes$round$RANDOM" pin "${LOAD_WRK_CPUS:-}" wrk -t "$wrk_threads" -c "$conns" \
    -d 2s -s scripts/load/chain-create.lua http://127.0.0.1:8000 >/dev/null 2>&1 || true
  before=$(cpu_seconds)
  LOAD_RUN="r$lanes$round$RANDOM" pin "${LOAD_WRK_CPUS:-}" wrk -t "$wrk_threads" -c "$conns" \
    -d "${duration}s" -s scripts/load/chain-create.lua http://127.0.0.1:8000 \
    >"$session/wrk-$lanes-$round.out" 2>"$session/wrk-$lanes-$round.err"
  after=$(cpu_seconds)
  kill "$service_pid"
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
  line=$(grep '^RESULT' "$session/wrk-$lanes-$round.out")
  lines+=("$(awk -v l="$line" -v b="$before" -v a="$after" -v s="$lanes" -v r="$round" 'BEGIN{
    n=split(l, kv, " "); for(i=2;i<=n;i++){split(kv[i], p, "="); v[p[1]]=p[2]}
    printf "%-7s %5d %8d %6d %8.1f %8.2f %8.2f %9.0f", s, r, v["requests"],
      v["failed"]+v["socket_errors"], v["rps"], v["p50_ms"], v["p99_ms"],
      (a-b)/v["requests"]*1e6 }')")
}

# The order flips every round: the chain grows with every record, so a later run of a pair
# would otherwise always meet a slightly larger chain.
for round in $(seq "$rounds"); do
  if ((round % 2)); then
    run scalar "$round"
    run auto "$round"
  else
    run auto "$round"
    run scalar "$round"
  fi
done

echo "POST /create, $conns connections, ${duration}s per run; lanes on this CPU: $(
  grep -o -w 'avx512f\|avx2\|sha_ni' /proc/cpuinfo | sort -u | tr '\n' ' ')"
printf '%-7s %5s %8s %6s %8s %8s %8s %9s\n' lanes round requests failed rps p50_ms p99_ms \
  cpu_us/req
for l in "${lines[@]}"; do echo "$l"; done
median() {  # lanes setting, column: the median of that column over the setting's runs
  printf '%s\n' "${lines[@]}" | awk -v s="$1" -v c="$2" '$1 == s {print $c}' | sort -n |
    awk '{a[NR] = $1} END {print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}
awk -v s="$(median scalar 8)" -v a="$(median auto 8)" -v p="$(median scalar 6)" \
  -v q="$(median auto 6)" 'BEGIN{
  printf "median CPU per request: scalar %.0f us, lanes %.0f us, ratio %.2fx\n", s, a, a / s
  printf "median p50 latency: scalar %.2f ms, lanes %.2f ms, ratio %.2fx\n", p, q, q / p }'
echo "session files: $session"
