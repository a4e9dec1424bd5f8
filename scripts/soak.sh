#!/usr/bin/env bash
# Soak of the service against the local chain: SOAK_REQUESTS requests (default 10 million) of
# scripts/load/soak-mix.lua (6 in 10 /query, 2 in 10 CORS preflights, 2 in 10 404s, and one
# /create in LOAD_CREATE_EVERY) over SOAK_CONNECTIONS keep-alive connections, made in wrk rounds
# of SOAK_ROUND_SECONDS until the count is reached or SOAK_MAX_SECONDS have passed. The service's
# resident memory, open descriptors and threads are sampled in the middle of each round (under
# load) and half a second after it (the clients gone, the service idle).
#
# Goal: from the end of the first round (the warm-up) to the end, resident memory within 10%,
# and the descriptors of the idle service flat.
#
# The script runs itself in a private network namespace (loopback only, port 8000 free in it)
# and stops the chain and the service when it ends.
#
# Settings (environment): LOAD_BUILD_DIR (default build), LOAD_OLD_BUILD_DIR (a second build,
# soaked first in the same run, on the same chain; default none), SOAK_REQUESTS (default
# 10000000), SOAK_ROUND_SECONDS (default 20), SOAK_MAX_SECONDS per build (default 1200),
# SOAK_CONNECTIONS (default 64), LOAD_CREATE_EVERY (default 1000), LOAD_THREADS wrk threads
# (default 3), LOAD_SERVICE_CPUS (default 0-7), LOAD_CHAIN_CPUS (default 8-11), LOAD_WRK_CPUS
# (default 12-14).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$(realpath -m "${LOAD_BUILD_DIR:-build}")"
old_build="${LOAD_OLD_BUILD_DIR:+$(realpath -m "$LOAD_OLD_BUILD_DIR")}"
# shellcheck source=load/chain-session.sh
source scripts/load/chain-session.sh

build_and_enter_load_namespace soak "$0" "$@"

requests="${SOAK_REQUESTS:-10000000}"
round_seconds="${SOAK_ROUND_SECONDS:-20}"
max_seconds="${SOAK_MAX_SECONDS:-1200}"
conns="${SOAK_CONNECTIONS:-64}"
wrk_threads="${LOAD_THREADS:-3}"
service_cpus="${LOAD_SERVICE_CPUS:-0-7}"
chain_cpus="${LOAD_CHAIN_CPUS:-8-11}"
wrk_cpus="${LOAD_WRK_CPUS:-12-14}"

# Enough unspent outputs that concurrent writes do not wait for each other's change.
make_chain_session soak 2048
stop_children_on_exit
start_devchain "$chain_cpus"
export LOAD_LUA_DIR="$root/scripts/load" LOAD_QUERY_ID=soak-seed LOAD_ACCOUNT="$writer_mnemonic" \
  LOAD_CONTRACT_ACCOUNT="$contract_account" LOAD_CREATE_EVERY="${LOAD_CREATE_EVERY:-1000}"
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

summaries=()
seeded=""
soak() {  # label build
  local label=$1 service_build=$2 total=0 failed=0 round=0 start now line wrk_pid
  local rss_load fd_load rss_idle fd_idle thr_idle first_rss="" first_fd="" last_rss last_fd
  local min_fd="" max_fd=""
  start_trovexacon "$service_build" "$service_cpus"
  if [[ -z "$seeded" ]]; then seed_record soak-seed; seeded=1; fi
  echo "== $label: $service_build/service/trovexacon, pid $service_pid"
  printf '%-5s %5s %11s %9s %7s %9s %6s %9s %6s %5s\n' bin round requests rps failed \
    rss_load fd_load rss_idle fd_idle thr
  start=$(date +%s)
  while ((total < requests)); do
    now=$(date +%s)
    if ((now - start >= max_seconds)); then
      echo "$label: stopped at the time bound of ${max_seconds}s after $total requests"
      break
    fi
    round=$((round + 1))
    LOAD_RUN="s$label$round$RANDOM" on_cpus "$wrk_cpus" wrk -t "$wrk_threads" -c "$conns" \
      -d "${round_seconds}s" --timeout 10s -s scripts/load/soak-mix.lua http://127.0.0.1:8000 \
      >"$session/wrk-$label-$round.out" 2>"$session/wrk-$label-$round.err" &
    wrk_pid=$!
    sleep $((round_seconds / 2))
    rss_load=$(proc_rss_kib "$service_pid"); fd_load=$(proc_fds "$service_pid")
    wait "$wrk_pid" || true
    sleep 0.5
    if ! kill -0 "$service_pid" 2>/dev/null; then
      echo "$label: the service ended: $(tail -3 "$session/service.err")" >&2
      exit 1
    fi
    rss_idle=$(proc_rss_kib "$service_pid"); fd_idle=$(proc_fds "$service_pid")
    thr_idle=$(proc_threads "$service_pid")
    line=$(grep '^RESULT' "$session/wrk-$label-$round.out" || echo "RESULT requests=0 failed=0 socket_errors=0 rps=0")
    total=$((total + $(field "$line" requests)))
    failed=$((failed + $(field "$line" failed) + $(field "$line" socket_errors)))
    printf '%-5s %5d %11d %9s %7d %9d %6d %9d %6d %5d\n' "$label" "$round" "$total" \
      "$(field "$line" rps)" "$failed" "$rss_load" "$fd_load" "$rss_idle" "$fd_idle" "$thr_idle"
    if [[ -z "$first_rss" ]]; then
      first_rss=$rss_idle first_fd=$fd_idle
    else
      # Descriptors after the warm-up, idle: their least and greatest.
      if [[ -z "$min_fd" ]] || ((fd_idle < min_fd)); then min_fd=$fd_idle; fi
      if [[ -z "$max_fd" ]] || ((fd_idle > max_fd)); then max_fd=$fd_idle; fi
    fi
    last_rss=$rss_idle last_fd=$fd_idle
  done
  stop_trovexacon
  summaries+=("$(awk -v lb="$label" -v n="$total" -v f="$failed" -v r="$round" -v s="$(( $(date +%s) - start ))" \
    -v a="$first_rss" -v b="$last_rss" -v fa="$first_fd" -v fb="$last_fd" -v lo="${min_fd:-$first_fd}" \
    -v hi="${max_fd:-$first_fd}" 'BEGIN{
    printf "%s: %d requests (%d failed) in %d rounds, %d s; idle RSS after the warm-up round %d KiB, at the end %d KiB (%+.1f%%); idle descriptors %d after the warm-up, %d at the end (%d to %d after it)",
      lb, n, f, r, s, a, b, (b - a) * 100 / a, fa, fb, lo, hi }')")
}

[[ -n "$old_build" ]] && soak old "$old_build"
soak new "$build"

echo
echo "== $(date -u '+%F %T') UTC; $(nproc) CPUs ($(lscpu | sed -n 's/^Model name: *//p'))"
echo "CPU sets (taskset): service $service_cpus, chain $chain_cpus, wrk $wrk_cpus;" \
  "$conns connections, ${round_seconds}s rounds, one /create in $LOAD_CREATE_EVERY requests"
for s in "${summaries[@]}"; do echo "$s"; done
echo "session files: $session"
