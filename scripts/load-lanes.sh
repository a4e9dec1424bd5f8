#!/usr/bin/env bash
# What batching concurrent account derivations in SIMD lanes saves: POST /create at 64 and 256
# connections, and alone (one connection), against the local chain, with the service started
# in turn with TROVEXACON_PBKDF2_LANES=scalar (every derivation on the scalar loop) and with the
# lanes the CPU offers (auto), same build, one chain, several rounds. Prints the service's CPU
# seconds per request (from /proc), throughput and latency of each run, and the ratio of the
# medians, and the crypto pool's derivation runs by size (size:count, 1 the scalar loop; from
# the admin listener's metrics on 127.0.0.1:9464). With LOAD_OLD_BUILD_DIR set, a second build
# (for example one of an earlier commit) is run the same way in each round, against the same
# chain, and the ratios are shown for each build and between them.
#
# Goal: CPU per request with the lanes at most 0.8x the scalar runs' with AVX2 (0.6x with
# AVX-512); a lone /create's p50 within 5% of scalar's. Run it in a private network namespace
# when ports 8000/37100/8848 may be taken:
#   unshare -n bash -c 'ip link set lo up; scripts/load-lanes.sh'
#
# Settings (environment): LOAD_BUILD_DIR (default build), LOAD_OLD_BUILD_DIR (default none),
# LOAD_DURATION seconds per run (default 10), LOAD_ROUNDS scalar/auto pairs (default 3),
# LOAD_CONNECTIONS (a list; default "64 256 1"),
# LOAD_THREADS wrk threads (default 4), LOAD_CRYPTO_WORKERS (the service's
# TROVEXACON_CRYPTO_WORKERS in every run, scalar and lanes; default 0), LOAD_SERVICE_CPUS,
# LOAD_CHAIN_CPUS, LOAD_WRK_CPUS (taskset CPU lists; default: no pinning).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$(realpath -m "${LOAD_BUILD_DIR:-build}")"
duration="${LOAD_DURATION:-10}"
rounds="${LOAD_ROUNDS:-3}"
connections="${LOAD_CONNECTIONS:-64 256 1}"
old_build="${LOAD_OLD_BUILD_DIR:+$(realpath -m "$LOAD_OLD_BUILD_DIR")}"
if [[ -n "$old_build" && ! -x "$old_build/service/trovexacon" ]]; then
  echo "load-lanes: no service binary in $old_build" >&2
  exit 1
fi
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
declare -A runs
run() {  # bin (old or new), lanes setting, round, connections
  local bin=$1 lanes=$2 round=$3 conns=$4 before after line service_build=$build tag
  [[ $bin == old ]] && service_build=$old_build
  tag="$bin-$lanes-$conns-$round"
  (cd "$session" && TROVEXACON_PBKDF2_LANES="$lanes" TROVEXACON_NODE=127.0.0.1:37100 \
    TROVEXACON_QUERY_MNEMONIC="$query_mnemonic" TROVEXACON_ADMIN_ADDR=127.0.0.1:9464 \
    TROVEXACON_CRYPTO_WORKERS="${LOAD_CRYPTO_WORKERS:-0}" \
    exec taskset -c "${LOAD_SERVICE_CPUS:-0-$(($(nproc) - 1))}" "$service_build/service/trovexacon" \
    >/dev/null 2>"$session/service-$tag.err") &
  service_pid=$!
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null && break; sleep 0.1; done
  # A short warm-up, so that threads, connections and engines exist before the measurement.
  LOAD_RUN="w$tag$RANDOM" pin "${LOAD_WRK_CPUS:-}" wrk -t "$((conns < wrk_threads ? conns : wrk_threads))" -c "$conns" \
    -d 2s -s scripts/load/chain-create.lua http://127.0.0.1:8000 >/dev/null 2>&1 || true
  before=$(cpu_seconds)
  LOAD_RUN="r$tag$RANDOM" pin "${LOAD_WRK_CPUS:-}" wrk -t "$((conns < wrk_threads ? conns : wrk_threads))" \
    -c "$conns" -d "${duration}s" -s scripts/load/chain-create.lua http://127.0.0.1:8000 \
    >"$session/wrk-$tag.out" 2>"$session/wrk-$tag.err"
  after=$(cpu_seconds)
  # The pool's derivation runs by size (warm-up included): how many ran alone, how many in lanes.
  runs[$tag]=$(curl -s http://127.0.0.1:9464/metrics | tee "$session/metrics-$tag.txt" | awk -F'[{}"= ]+' \
    '/^trovexacon_crypto_pool_runs_total/ {n[$3] = $4} END {
      for (s = 1; s <= 8; s++) if (n[s] > 0) {t += s * n[s]; o = o " " s ":" n[s]}
      printf "%s (lanes %.0f%%)", o, (t > 0 ? 100 * (t - n[1]) / t : 0) }')
  kill "$service_pid"
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
  line=$(grep '^RESULT' "$session/wrk-$tag.out")
  lines+=("$(awk -v l="$line" -v b="$before" -v a="$after" -v s="$lanes" -v r="$round" -v bin="$bin" \
    -v c="$conns" 'BEGIN{
    n=split(l, kv, " "); for(i=2;i<=n;i++){split(kv[i], p, "="); v[p[1]]=p[2]}
    printf "%-4s %-7s %5d %5d %8d %6d %8.1f %8.2f %8.2f %9.0f", bin, s, c, r, v["requests"],
      v["failed"]+v["socket_errors"], v["rps"], v["p50_ms"], v["p99_ms"],
      (a-b)/v["requests"]*1e6 }')")
}

bins=(new)
[[ -n "$old_build" ]] && bins=(old new)
cases=()
for bin in "${bins[@]}"; do cases+=("$bin:scalar" "$bin:auto"); done
# The order flips every round: the chain grows with every record, so a later run of a pair
# would otherwise always meet a slightly larger chain.
for round in $(seq "$rounds"); do
  order=("${cases[@]}")
  if ((round % 2 == 0)); then
    order=()
    for ((k = ${#cases[@]} - 1; k >= 0; k--)); do order+=("${cases[k]}"); done
  fi
  for conns in $connections; do
    for c in "${order[@]}"; do run "${c%%:*}" "${c#*:}" "$round" "$conns"; done
  done
done

echo "POST /create, connections $connections, ${duration}s per run, $rounds rounds; lanes on this CPU: $(
  grep -o -w 'avx512f\|avx2\|sha_ni' /proc/cpuinfo | sort -u | tr '\n' ' ')"
echo "CPU sets (taskset): service ${LOAD_SERVICE_CPUS:-0-$(($(nproc) - 1))}," \
  "chain ${LOAD_CHAIN_CPUS:-0-$(($(nproc) - 1))}, wrk ${LOAD_WRK_CPUS:-any}; $(lscpu | sed -n 's/^Model name: *//p')"
printf '%-4s %-7s %5s %5s %8s %6s %8s %8s %8s %9s\n' bin lanes conns round requests failed rps \
  p50_ms p99_ms cpu_us/req
for l in "${lines[@]}"; do
  read -r b s c r _ <<<"$l"
  echo "$l  runs${runs[$b-$s-$c-$r]}"
done
median() {  # bin, lanes setting, connections, column: the median of that column over those runs
  printf '%s\n' "${lines[@]}" | awk -v b="$1" -v s="$2" -v n="$3" -v c="$4" \
    '$1 == b && $2 == s && $3 == n {print $c}' | sort -n |
    awk '{a[NR] = $1} END {print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}
for conns in $connections; do
  for bin in "${bins[@]}"; do
    awk -v s="$(median "$bin" scalar "$conns" 10)" -v a="$(median "$bin" auto "$conns" 10)" \
      -v p="$(median "$bin" scalar "$conns" 8)" -v q="$(median "$bin" auto "$conns" 8)" \
      -v b="$bin" -v c="$conns" 'BEGIN{
      printf "%s, %s connections: median CPU per request scalar %.0f us, lanes %.0f us, ratio %.2fx;", b, c, s, a, a / s
      printf " median p50 scalar %.2f ms, lanes %.2f ms, ratio %.2fx\n", p, q, q / p }'
  done
  if [[ -n "$old_build" ]]; then
    for lanes in scalar auto; do
      awk -v o="$(median old "$lanes" "$conns" 10)" -v n="$(median new "$lanes" "$conns" 10)" \
        -v c="$conns" -v s="$lanes" 'BEGIN{
        printf "new / old, %s connections, %s: median CPU per request %.2fx\n", c, s, n / o }'
    done
  fi
done
echo "session files: $session"
