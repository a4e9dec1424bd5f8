#!/usr/bin/env bash
# User-space instructions per POST /query, counted by callgrind: the service runs under
# valgrind against the local chain, wrk sends /query for a while to warm it up, the counters
# are zeroed, wrk sends /query again, and the instructions counted in that window are divided
# by the access-log lines it wrote. With COUNT_OLD_BUILD_DIR set, that build's service is
# counted the same way first, against the same chain.
#
# CPU seconds per request swing by 20-30% on a shared machine from one minute to the next;
# instruction counts do not (valgrind runs one thread at a time), so this is the figure to
# compare two builds by. What it does not see: the kernel (system calls, wake-ups, loopback
# TCP), lock contention and cache misses; scripts/load-chain.sh measures those.
# Prints one line per build and the functions with the most instructions of their own.
#
# Run it in a private network namespace when port 8000 or 37100 may be taken:
#   unshare -n bash -c 'ip link set lo up; scripts/count-query-instructions.sh'
# Settings (environment): COUNT_BUILD_DIR (default build), COUNT_OLD_BUILD_DIR (default none),
# COUNT_SECONDS of counted load (default 8), COUNT_CONNECTIONS (default 8), COUNT_TOP
# functions listed per build (default 15). Needs valgrind and wrk (scripts/install-deps.sh
# --bench).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$(realpath -m "${COUNT_BUILD_DIR:-build}")"
old_build="${COUNT_OLD_BUILD_DIR:+$(realpath -m "$COUNT_OLD_BUILD_DIR")}"
seconds="${COUNT_SECONDS:-8}"
conns="${COUNT_CONNECTIONS:-8}"
top="${COUNT_TOP:-15}"

# shellcheck source=load/chain-session.sh
source scripts/load/chain-session.sh
new_chain_session count-query 64

stop_children_on_exit

"$build/devchain/trovexacon-devchain" --genesis "$session/genesis.yaml" \
  --ready-file "$session/devchain.ready" 2>"$session/devchain.log" &
pids+=($!)
for _ in $(seq 100); do [[ -f "$session/devchain.ready" ]] && break; sleep 0.1; done

export LOAD_LUA_DIR="$root/scripts/load" LOAD_QUERY_ID=count-seed
seeded=0
count() {  # label build-dir
  local label=$1 dir=$2 svc out n0 n1 total
  out="$session/callgrind-$label"
  (cd "$session" && TROVEXACON_NODE=127.0.0.1:37100 TROVEXACON_QUERY_MNEMONIC="$query_mnemonic" \
    exec valgrind --tool=callgrind --callgrind-out-file="$out.%p" "$dir/service/trovexacon" \
    >"$session/access-$label.log" 2>"$session/service-$label.err") &
  svc=$!
  pids+=($svc)
  for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null && break; sleep 0.1; done
  if [[ $seeded == 0 ]]; then
    local seed
    seed=$(curl -s http://127.0.0.1:8000/create --data-urlencode id=count-seed \
      --data-urlencode desc=seed --data-urlencode "account=$writer_mnemonic" \
      --data-urlencode "contractAccount=$contract_account")
    [[ "$seed" == *TxID:* ]] || { echo "count-query-instructions: seeding failed: $seed" >&2; exit 1; }
    seeded=1
  fi
  # Warm-up: the shared node connections, the query account and the caches of every thread.
  wrk -t 2 -c "$conns" -d 4s -s scripts/load/chain-query.lua http://127.0.0.1:8000 >/dev/null
  # The process's background threads (timers, pollers) count by the second, not by the
  # query: their rate is counted over an idle window first and taken off the loaded one.
  local t0 t1 t2 t3
  callgrind_control -z "$svc" >/dev/null
  t0=$(date +%s.%N)
  sleep 4
  callgrind_control -d "$svc" >/dev/null
  t1=$(date +%s.%N)
  callgrind_control -z "$svc" >/dev/null
  t2=$(date +%s.%N)
  n0=$(wc -l <"$session/access-$label.log")
  wrk -t 2 -c "$conns" -d "${seconds}s" -s scripts/load/chain-query.lua http://127.0.0.1:8000 \
    >"$session/wrk-$label.out"
  n1=$(wc -l <"$session/access-$label.log")
  callgrind_control -d "$svc" >/dev/null
  t3=$(date +%s.%N)
  kill "$svc"
  wait "$svc" 2>/dev/null || true
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null || break; sleep 0.1; done
  idle=$(awk '/^summary:/{print $2}' "$out.$svc.1")
  total=$(awk '/^summary:/{print $2}' "$out.$svc.2")
  awk -v t="$total" -v i="$idle" -v n=$((n1 - n0)) -v l="$label" -v a="$t0" -v b="$t1" -v c="$t2" \
    -v d="$t3" 'BEGIN{bg=i / (b - a) * (d - c)
    printf "%-4s %7d queries counted, %8.0f user-space instructions per query (%.0f idle instructions/s taken off: %.1f%%)\n",
      l, n, (t - bg) / n, i / (b - a), 100 * bg / t}' >>"$session/summary"
  callgrind_annotate --inclusive=no "$out.$svc.2" 2>/dev/null |
    awk -v n=$((n1 - n0)) -v top="$top" -v l="$label" '
      /^-+$/ {dash++; next}
      dash >= 4 && $1 ~ /^[0-9,]+$/ && !/PROGRAM TOTALS/ && shown < top {
        v=$1; gsub(",", "", v); sub(/^ *[0-9,]+ +\([ 0-9.]+%\) +/, "")
        printf "%s %8.0f  %s\n", l, v / n, substr($0, 1, 110); shown++ }' >>"$session/top"
}

if [[ -n "$old_build" ]]; then count old "$old_build"; fi
count new "$build"
echo
cat "$session/summary"
echo
echo "instructions per query by function (own instructions only):"
cat "$session/top"
echo "session files: $session"
