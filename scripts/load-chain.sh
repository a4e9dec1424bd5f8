#!/usr/bin/env bash
# Load test of the service against the local chain, with wrk and the scripts/load/chain-*.lua
# form bodies: /query and /create at 16 and 64 connections, the service's CPU seconds per
# request (from /proc) against the crypto floor of a request (measured on the idle machine
# before each run and again beside the load during it), then a soak of /create in which
# the service's resident memory and open descriptors are sampled after 10 s and just before
# the end, both under load.
#
# Goals: CPU per request at most 1.3x the floor (one account derivation; plus one signature
# for writes); resident memory at the end within 10% of the 10-second figure; no growth in
# open descriptors.
#
# The floor is measured with trovexacon-devchain-account --floor-all-cpus: one thread pinned to
# each CPU of the service's set for LOAD_FLOOR_SECONDS, each step priced as the CPU time of all
# threads over their count, because the service's requests run on every CPU of its set and the
# same instructions cost up to twice the CPU time on one CPU as on another of this kind of
# shared machine. The cheapest of five batches of one thread, the earlier floor, is measured
# beside the load too and shown in the last ratio column.
#
# The service, the chain and wrk run on separate CPU sets (taskset), so that the machine's other
# work and the three programs do not take each other's cores; "cores busy" is the service's
# CPU seconds per second of the run, against the size of its set. Over the first seconds of a
# run, before the floor is measured on the same CPUs, "svc_set" is that share of the set and
# "set_all" how busy the set was with any process (from /proc/stat): on a shared machine the
# other builds also run on the set, and a set that is full while the service has less than all
# of it was full, not idle. "chain_set" and "wrk_set" are the chain's and wrk's own CPU seconds
# per second over their sets in the same seconds: when the service's set is not full, the one
# of them near 100% is the limit. The chain's connections are
# counted at the chain (its established sockets on the node port) in the middle of each run.
# With LOAD_OLD_BUILD_DIR set, the /query runs are made first with that build's service (same
# chain, same run of the script), for a side-by-side comparison. LOAD_CREATE_CASES lists the
# services the /create runs are made with, in that order: "old" (LOAD_OLD_BUILD_DIR's) or "new",
# each optionally with ":LANES" to start it with TROVEXACON_PBKDF2_LANES=LANES, for example
# "old new:scalar new:auto" (default "new").
# When the build has crypto_bench (-DTROVEXACON_BENCHMARKS=ON), one scalar derivation is also
# priced by it (BM_DeriveAccount/LOAD_CRYPTO, TROVEXACON_PBKDF2_LANES=scalar, median of 3 on the
# first CPU of the service's set; its wall time, since the derivation runs on a pool worker on
# the same CPU while the benchmark's thread waits) before the runs, and each /query row's CPU
# per query is shown against it at the end.
#
# LOAD_CHAIN_MODES lists how the chain keeps its ledger for the runs, each mode with a chain
# of its own started afresh: "memory" (--in-memory) or "store" (--state-dir in the session
# folder, every accepted transaction synced before it is answered), for example "memory store"
# (default memory); a mode may come more than once, so that the two take turns. "old-memory"
# and "old-store" run the chain of LOAD_OLD_CHAIN_BUILD_DIR instead (the service stays this
# build's), to set a change of the chain beside the code before it in one run. A store run
# also shows the store's syncs per second and the posts each
# sync carried (from the chain's SIGUSR1 lines). The soak runs on the last mode's chain.
#
# Settings (environment): LOAD_BUILD_DIR (default build), LOAD_OLD_BUILD_DIR (default none),
# LOAD_OLD_CHAIN_BUILD_DIR (a build holding devchain/trovexacon-devchain, default none),
# LOAD_CREATE_CASES (default new), LOAD_CRYPTO crypto suite of the accounts and the service
# (xchain or gm, default xchain), LOAD_FLOOR_SECONDS (default 2),
# LOAD_DURATION seconds per run (default 15), LOAD_SOAK_SECONDS (default 60, at least 13), LOAD_THREADS wrk
# threads (default 4), LOAD_CONNECTIONS (default "16 64 256"), LOAD_SERVICE_CPUS (default
# 0-7), LOAD_CHAIN_CPUS (default 8-11), LOAD_WRK_CPUS (default 12-14).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$(realpath -m "${LOAD_BUILD_DIR:-build}")"
duration="${LOAD_DURATION:-15}"
floor_seconds="${LOAD_FLOOR_SECONDS:-2}"
soak="${LOAD_SOAK_SECONDS:-60}"
# The soak samples after 10 s and 2 s before its end.
if ! [[ "$soak" =~ ^[0-9]+$ ]] || ((soak < 13)); then
  echo "load-chain: LOAD_SOAK_SECONDS must be a whole number of at least 13 (got '$soak')" >&2
  exit 2
fi
wrk_threads="${LOAD_THREADS:-4}"
old_build="${LOAD_OLD_BUILD_DIR:+$(realpath -m "$LOAD_OLD_BUILD_DIR")}"
connections="${LOAD_CONNECTIONS:-16 64 256}"
create_cases="${LOAD_CREATE_CASES:-new}"
chain_modes="${LOAD_CHAIN_MODES:-memory}"
old_chain_build="${LOAD_OLD_CHAIN_BUILD_DIR:+$(realpath -m "$LOAD_OLD_CHAIN_BUILD_DIR")}"
for mode in $chain_modes; do
  [[ ${mode#old-} == memory || ${mode#old-} == store ]] ||
    { echo "load-chain: unknown mode $mode in LOAD_CHAIN_MODES (memory, store, old-memory or old-store)" >&2
      exit 1; }
  if [[ $mode == old-* && ! -x "$old_chain_build/devchain/trovexacon-devchain" ]]; then
    echo "load-chain: mode $mode needs LOAD_OLD_CHAIN_BUILD_DIR with devchain/trovexacon-devchain" >&2
    exit 1
  fi
done
for case in $create_cases; do
  case "${case%%:*}" in
    new) ;;
    old) [[ -n "$old_build" ]] || { echo "load-chain: case $case needs LOAD_OLD_BUILD_DIR" >&2; exit 1; } ;;
    *) echo "load-chain: unknown case $case in LOAD_CREATE_CASES (old or new[:LANES])" >&2; exit 1 ;;
  esac
done
service_cpus="${LOAD_SERVICE_CPUS:-0-7}"
chain_cpus="${LOAD_CHAIN_CPUS:-8-11}"
wrk_cpus="${LOAD_WRK_CPUS:-12-14}"
# The number of CPUs of a taskset list such as 0-7,9.
cpu_count() { awk -v l="$1" 'BEGIN{n=split(l, p, ","); c=0; for(i=1;i<=n;i++){
  if (split(p[i], r, "-") == 2) c += r[2]-r[1]+1; else c++ } print c}'; }
service_cpu_count=$(cpu_count "$service_cpus")
chain_cpu_count=$(cpu_count "$chain_cpus")
wrk_cpu_count=$(cpu_count "$wrk_cpus")

# shellcheck source=load/chain-session.sh
source scripts/load/chain-session.sh
new_chain_session load-chain 2048

stop_children_on_exit

start_chain() {  # mode
  local ledger=(--in-memory) chain_build=$build
  [[ ${1#old-} == store ]] && ledger=(--state-dir "$session/ledger-$RANDOM")
  [[ $1 == old-* ]] && chain_build=$old_chain_build
  rm -f "$session/devchain.ready"
  taskset -c "$chain_cpus" "$chain_build/devchain/trovexacon-devchain" --genesis "$session/genesis.yaml" \
    "${ledger[@]}" --ready-file "$session/devchain.ready" 2>>"$session/devchain.log" &
  chain_pid=$!
  pids+=($chain_pid)
  for _ in $(seq 100); do [[ -f "$session/devchain.ready" ]] && break; sleep 0.1; done
  chain_mode=$1
}
stop_chain() {
  kill "$chain_pid" 2>/dev/null || true
  wait "$chain_pid" 2>/dev/null || true
}
# The store's syncs and transactions written so far ("S T"), from the line SIGUSR1 makes the
# chain log.
store_counts() {
  if [[ ${chain_mode#old-} != store ]]; then echo "0 0"; return; fi
  local before after
  before=$(grep -c 'store: ' "$session/devchain.log" || true)
  kill -USR1 "$chain_pid"
  for _ in $(seq 100); do
    after=$(grep -c 'store: ' "$session/devchain.log" || true)
    (( after > before )) && break
    sleep 0.02
  done
  grep 'store: ' "$session/devchain.log" | tail -n 1 |
    sed 's/.*store: \([0-9]*\) syncs, \([0-9]*\) transactions.*/\1 \2/'
}

start_service() {  # build-dir [lanes setting]
  (cd "$session" && if [[ -n "${2:-}" ]]; then export TROVEXACON_PBKDF2_LANES="$2"; fi &&
    TROVEXACON_NODE=127.0.0.1:37100 TROVEXACON_QUERY_MNEMONIC="$query_mnemonic" \
    exec taskset -c "$service_cpus" "$1/service/trovexacon" >>"$session/access.log" \
    2>>"$session/service.err") &
  service_pid=$!
  pids+=($service_pid)
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null && break; sleep 0.1; done
}
stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null || break; sleep 0.1; done
}
seed_chain() {
seed=$(curl -s http://127.0.0.1:8000/create --data-urlencode id=load-seed --data-urlencode desc=seed \
  --data-urlencode "account=$writer_mnemonic" --data-urlencode "contractAccount=$contract_account")
[[ "$seed" == *TxID:* ]] || { echo "load-chain: seeding failed: $seed" >&2; exit 1; }
}

# The floor is measured right before each run with the service idle, and again during the run
# beside the load. On a shared (virtual) machine the CPU seconds of the same instructions grow
# when many cores are busy at once, by half and more here, so each run is compared with both:
# the idle floor is the strict one, the floor under load prices the crypto in the conditions the
# service ran in. Both run on all the service's CPUs at once; measure_floor_one_thread is the
# earlier floor, the cheapest of five batches of one thread.
measure_floor() {  # label
  local derive_us sign_us rest
  read -r derive_us sign_us rest < <(taskset -c "$service_cpus" "$tool" --crypto "$load_crypto" \
    --floor-all-cpus "$floor_seconds" | sed 's/[a-z_]*=//g')
  floor_query=$derive_us
  floor_create=$(awk -v a="$derive_us" -v b="$sign_us" 'BEGIN{print a+b}')
  floors+=("$1: derivation $derive_us, signature $sign_us (all CPUs; per CPU ${rest##* })")
}
measure_floor_one_thread() {  # label runs
  local derive_us sign_us
  read -r derive_us sign_us < <(taskset -c "$service_cpus" "$tool" --crypto "$load_crypto" --floor "$2" |
    sed 's/[a-z_]*=//g')
  floor1_query=$derive_us
  floor1_create=$(awk -v a="$derive_us" -v b="$sign_us" 'BEGIN{print a+b}')
  floors+=("$1: derivation $derive_us, signature $sign_us (one thread, cheapest batch)")
}
floors=()
bench_derive_us=""
if [[ -x "$build/crypto/crypto_bench" ]]; then
  bench_cpu=${service_cpus%%[-,]*}
  bench_derive_us=$(TROVEXACON_PBKDF2_LANES=scalar taskset -c "$bench_cpu" "$build/crypto/crypto_bench" \
    --benchmark_filter="BM_DeriveAccount/$load_crypto\$" --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null |
    awk '$1 ~ /_median$/ {v = $2; u = $3; if (u == "ns") v /= 1000; else if (u == "ms") v *= 1000; print v}')
fi

ticks=$(getconf CLK_TCK)
cpu_seconds() { awk -v t="$ticks" '{print ($14+$15)/t}' "/proc/${1:-$service_pid}/stat"; }
# Busy and all jiffies of the service's CPU set, whoever ran on it (from /proc/stat): on a
# shared machine the service's own share says how much CPU it got, this says whether the set
# had any left. Steal counts as busy.
set_jiffies() {
  awk -v l="$service_cpus" 'BEGIN{n=split(l, p, ","); for(i=1;i<=n;i++){
      if (split(p[i], r, "-") == 2) { for(c=r[1]; c<=r[2]; c++) want["cpu" c]=1 } else want["cpu" p[i]]=1 } }
    ($1 in want) { busy+=$2+$3+$4+$7+$8+$9; all+=$2+$3+$4+$5+$6+$7+$8+$9 } END{print busy, all}' /proc/stat
}
rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$service_pid/status"; }
fds() { ls "/proc/$service_pid/fd" | wc -l; }
# Established TCP connections of the chain on its node port (37100 is 90EC in hex), counted
# from the chain's own descriptors.
chain_connections() {
  local inodes
  inodes=$(ls -l "/proc/$chain_pid/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\]$/\1/p')
  awk -v list="$inodes" 'BEGIN{n=split(list, a, "\n"); for(i=1;i<=n;i++) mine[a[i]]=1}
    $2 ~ /:90EC$/ && $4 == "01" && ($10 in mine) {c++} END{print c+0}' /proc/net/tcp /proc/net/tcp6
}

export LOAD_LUA_DIR="$root/scripts/load" LOAD_QUERY_ID=load-seed LOAD_ACCOUNT="$writer_mnemonic" \
  LOAD_CONTRACT_ACCOUNT="$contract_account"

results=()
run() {  # label route connections seconds
  local label=$1 route=$2 conns=$3 secs=$4 before after chain_before chain_after out wrk_pid
  local floor floor_load floor_one t0 t1 chain_conns set0 set1 early0 early1 e0 e1
  local chain_early0 chain_early1 wrk_early0 wrk_early1
  measure_floor "idle, before $label $route/$conns"
  floor=$([[ $route == query ]] && echo "$floor_query" || echo "$floor_create")
  local store0 store1
  store0=$(store_counts)
  before=$(cpu_seconds); chain_before=$(cpu_seconds "$chain_pid"); t0=$(date +%s.%N)
  set0=$(set_jiffies)
  LOAD_RUN="r$route$conns$RANDOM" taskset -c "$wrk_cpus" wrk -t "$wrk_threads" -c "$conns" \
    -d "${secs}s" -s "scripts/load/chain-$route.lua" http://127.0.0.1:8000 \
    >"$session/wrk-$label-$route-$conns.out" 2>"$session/wrk-$label-$route-$conns.err" &
  wrk_pid=$!
  # The busy figures of the set cover the first seconds, before the floor is measured
  # beside the load on the same CPUs.
  sleep 1
  early0=$(cpu_seconds); e0=$(date +%s.%N); set0=$(set_jiffies)
  chain_early0=$(cpu_seconds "$chain_pid"); wrk_early0=$(cpu_seconds "$wrk_pid")
  sleep $((secs / 5))
  early1=$(cpu_seconds); e1=$(date +%s.%N); set1=$(set_jiffies)
  chain_early1=$(cpu_seconds "$chain_pid"); wrk_early1=$(cpu_seconds "$wrk_pid")
  measure_floor "under load, $label $route/$conns"
  floor_load=$([[ $route == query ]] && echo "$floor_query" || echo "$floor_create")
  measure_floor_one_thread "under load, $label $route/$conns" 200
  floor_one=$([[ $route == query ]] && echo "$floor1_query" || echo "$floor1_create")
  chain_conns=$(chain_connections)
  wait "$wrk_pid"
  after=$(cpu_seconds); chain_after=$(cpu_seconds "$chain_pid"); t1=$(date +%s.%N)
  store1=$(store_counts)
  out=$(cat "$session/wrk-$label-$route-$conns.out")
  local line
  line=$(grep '^RESULT' <<<"$out")
  results+=("$(awk -v l="$line" -v b="$before" -v a="$after" -v f="$floor" -v g="$floor_load" \
    -v r="$route" -v c="$conns" -v cb="$chain_before" -v ca="$chain_after" -v t0="$t0" \
    -v t1="$t1" -v n="$service_cpu_count" -v lb="$label" -v cc="$chain_conns" -v h="$floor_one" \
    -v s0="$set0" -v s1="$set1" -v x0="$early0" -v x1="$early1" -v e0="$e0" -v e1="$e1" \
    -v st0="$store0" -v st1="$store1" -v mode="$chain_mode" -v y0="$chain_early0" \
    -v y1="$chain_early1" -v z0="$wrk_early0" -v z1="$wrk_early1" -v cn="$chain_cpu_count" \
    -v wn="$wrk_cpu_count" 'BEGIN{
    k=split(l, kv, " "); for(i=2;i<=k;i++){split(kv[i], p, "="); v[p[1]]=p[2]}
    per=(a-b)/v["requests"]*1e6; busy=(a-b)/(t1-t0)
    split(s0, j0, " "); split(s1, j1, " "); setbusy=100*(j1[1]-j0[1])/(j1[2]-j0[2])
    early=100*(x1-x0)/(e1-e0)/n
    chain_set=100*(y1-y0)/(e1-e0)/cn; wrk_set=100*(z1-z0)/(e1-e0)/wn
    split(st0, q0, " "); split(st1, q1, " "); syncs=q1[1]-q0[1]; posts=q1[2]-q0[2]
    stored = mode ~ /store$/
    sync_rate = stored ? sprintf("%8.0f", syncs/(t1-t0)) : sprintf("%8s", "-")
    per_sync = stored && syncs > 0 ? sprintf("%6.1f", posts/syncs) : sprintf("%6s", "-")
    printf "%-10s %-10s %-7s %4d  %8d %6d %8.1f %8.2f %8.2f %9.0f %9.0f %6.2f %9.0f %6.2f %9.0f %6.2f %9.0f %5.2f/%d %5d %6.0f%% %6.0f%% %s %s %8.0f%% %6.0f%%", lb, mode, r, c, v["requests"], v["failed"]+v["socket_errors"], v["rps"], v["p50_ms"], v["p99_ms"], per, f, per/f, g, per/g, h, per/h, (ca-cb)/v["requests"]*1e6, busy, n, cc, early, setbusy, sync_rate, per_sync, chain_set, wrk_set }')")
}

modes_left=$(wc -w <<<"$chain_modes")
for mode in $chain_modes; do
  modes_left=$((modes_left - 1))
  start_chain "$mode"
  start_service "$build"
  seed_chain
  if [[ -n "$old_build" ]]; then
    stop_service
    start_service "$old_build"
    for c in $connections; do run old query "$c" "$duration"; done
    stop_service
    start_service "$build"
  fi
  for c in $connections; do run new query "$c" "$duration"; done
  # Each /create case on a freshly started service; the soak runs on the new build as it starts
  # by default.
  running=new
  for case in $create_cases; do
    if [[ "$case" != "$running" ]]; then
      case_build=$build lanes=""
      [[ "${case%%:*}" == old ]] && case_build=$old_build
      [[ "$case" == *:* ]] && lanes=${case#*:}
      stop_service
      start_service "$case_build" "$lanes"
      running=$case
    fi
    for c in $connections; do run "$case" create "$c" "$duration"; done
  done
  if [[ "$running" != new ]]; then
    stop_service
    start_service "$build"
  fi
  # The last mode's chain and service stay for the soak.
  if ((modes_left > 0)); then
    stop_service
    stop_chain
  fi
done

# Soak: memory and descriptors after 10 s and at the end of a longer /create run.
# Descriptors are also counted with the service idle, before and after the soak: under load the
# count includes the node connections of the requests in flight at that instant.
sleep 1
fd_idle_before=$(fds)
LOAD_RUN="soak$RANDOM" taskset -c "$wrk_cpus" wrk -t "$wrk_threads" -c 64 -d "${soak}s" -s scripts/load/chain-create.lua \
  http://127.0.0.1:8000 >"$session/wrk-soak.out" 2>"$session/wrk-soak.err" &
wrk_pid=$!
# Both samples are taken under load, so that the client connections count alike in both.
sleep 10
rss10=$(rss_kb); fd10=$(fds)
sleep $((soak - 12))
rss_end=$(rss_kb); fd_end=$(fds)
wait "$wrk_pid" || true
soak_line=$(grep '^RESULT' "$session/wrk-soak.out" || true)
sleep 1
fd_idle_after=$(fds)

echo
echo "crypto floor of each run (CPU us):"
for f in "${floors[@]}"; do echo "  $f"; done
echo "CPU sets: service $service_cpus, chain $chain_cpus, wrk $wrk_cpus"
printf '%-10s %-10s %-7s %4s  %8s %6s %8s %8s %8s %9s %9s %6s %9s %6s %9s %6s %9s %7s %5s %7s %7s %8s %6s %9s %7s\n' bin ledger route conns \
  requests failed rps p50_ms p99_ms cpu_us/req floor_us ratio load_fl_us ratio 1thr_fl_us ratio \
  chain_us busy chain_conns svc_set set_all syncs/s posts/sync chain_set wrk_set
echo "(svc_set: the service's CPU seconds per second over its CPU set, and set_all: the set busy with"
echo " any process; chain_set and wrk_set: the chain's and wrk's CPU seconds per second over their"
echo " own sets; all over the seconds before the floor is measured beside the load)"
for r in "${results[@]}"; do echo "$r"; done
if [[ -n "$bench_derive_us" ]]; then
  echo "one scalar derivation (crypto_bench BM_DeriveAccount/$load_crypto, median of 3 on CPU $bench_cpu," \
    "before the runs): $bench_derive_us us"
  for r in "${results[@]}"; do
    awk -v d="$bench_derive_us" '$3 == "query" {
      printf "  %-10s %-10s query %4d conns: %9.0f us per query = %.3fx one scalar derivation\n", $1, $2, $4, $10, $10 / d }' <<<"$r"
  done
fi
echo
echo "soak /create 64 connections ${soak}s: $soak_line"
awk -v a="$rss10" -v b="$rss_end" -v f="$fd10" -v g="$fd_end" 'BEGIN{
  printf "service RSS after 10 s: %d kB, 2 s before the end: %d kB (%+.1f%%); open descriptors %d -> %d\n", a, b, (b-a)*100/a, f, g }'
echo "open descriptors with the service idle: $fd_idle_before before the soak, $fd_idle_after after it"
echo "session files: $session"
