#!/usr/bin/env bash
# What idle keep-alive connections cost the service: opens IDLE_CONNECTIONS connections
# (default 50,000) to the service, each after one CORS preflight answered 204, and holds them
# without a byte more (scripts/load/idle-connections.py), then prints the resident memory the
# service gained per held connection, its threads and descriptors, and the /query latency
# (p50, p90, over one connection at a time with wrk) while they are held against the same
# latency just before, on the idle service. The local chain answers the queries.
#
# Goal: at most 10 KiB of resident memory per idle connection, and /query p50 meanwhile within 2x
# of the idle p50.
#
# The script runs itself in a private network namespace (loopback only, port 8000 free in it).
# The descriptor limit is raised there with ulimit -n to what the connections need (the service
# raises its soft limit to the hard one and keeps its connection cap within half of it), and
# the service's cap, TROVEXACON_MAX_CONNECTIONS, is set to the connections plus 256, with idle and
# head time-outs (TROVEXACON_IDLE_TIMEOUT, TROVEXACON_HEAD_TIMEOUT) of IDLE_HOLD_TIMEOUT seconds,
# so that the held connections are not closed during the run (raising the hard descriptor
# limit needs CAP_SYS_RESOURCE; without it the script says how many connections fit and stops:
# with a hard limit of 20,000, about 6,000). The connections come from the
# source addresses 127.0.0.2, 127.0.0.3, ... IDLE_PER_SOURCE each, since one source address has
# about 28,000 local ports (32768-60999 by default).
#
# The thread-per-connection service (one thread per connection, cap 1024 by default) is run at
# what it accepts, for example IDLE_CONNECTIONS=1000.
#
# Settings (environment): LOAD_BUILD_DIR (default build), LOAD_OLD_BUILD_DIR (a second build,
# measured first in the same run; default none), IDLE_CONNECTIONS (default 50000),
# IDLE_PER_SOURCE (default 25000), IDLE_PROBE_SECONDS per /query measurement (default 8),
# IDLE_PROBE_CONNECTIONS (default 1), IDLE_HOLD_TIMEOUT (default 600), LOAD_SERVICE_CPUS
# (default 0-7), LOAD_CHAIN_CPUS (default 8-11), LOAD_WRK_CPUS (the probe and the client that
# holds the connections; default 12-14).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$(realpath -m "${LOAD_BUILD_DIR:-build}")"
old_build="${LOAD_OLD_BUILD_DIR:+$(realpath -m "$LOAD_OLD_BUILD_DIR")}"
# shellcheck source=load/chain-session.sh
source scripts/load/chain-session.sh

build_and_enter_load_namespace load-idle "$0" "$@"

connections="${IDLE_CONNECTIONS:-50000}"
per_source="${IDLE_PER_SOURCE:-25000}"
probe_seconds="${IDLE_PROBE_SECONDS:-8}"
probe_connections="${IDLE_PROBE_CONNECTIONS:-1}"
hold_timeout="${IDLE_HOLD_TIMEOUT:-600}"
service_cpus="${LOAD_SERVICE_CPUS:-0-7}"
chain_cpus="${LOAD_CHAIN_CPUS:-8-11}"
wrk_cpus="${LOAD_WRK_CPUS:-12-14}"
cap=$((connections + 256))
# The service keeps its cap within half of its descriptor limit, less a reserve.
nofile=$((2 * cap + 1024))
# Raising the hard limit needs CAP_SYS_RESOURCE (root in a container may lack it).
hard=$(ulimit -Hn)
if [[ "$hard" != unlimited ]] && ((hard < nofile)) && ! ulimit -Hn "$nofile" 2>/dev/null; then
  echo "load-idle: $connections connections need a descriptor limit of $nofile; the hard limit is" \
    "$hard and cannot be raised here (that needs CAP_SYS_RESOURCE): at most" \
    "IDLE_CONNECTIONS=$(( (hard - 1024) / 2 - 256 )) fit" >&2
  exit 1
fi
ulimit -n "$nofile"

make_chain_session load-idle 256
stop_children_on_exit
start_devchain "$chain_cpus"
export LOAD_LUA_DIR="$root/scripts/load" LOAD_QUERY_ID=idle-probe

probe() {  # label: one /query measurement, its RESULT line in $session/probe-LABEL.out
  on_cpus "$wrk_cpus" wrk -t 1 -c "$probe_connections" -d "${probe_seconds}s" --timeout 10s \
    -s scripts/load/chain-query.lua http://127.0.0.1:8000 >"$session/probe-$1.out" 2>&1 || true
  grep '^RESULT' "$session/probe-$1.out" || echo "RESULT requests=0 failed=0 socket_errors=0 p50_ms=0 p90_ms=0"
}
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }

results=()
seeded=""
measure() {  # label build
  local label=$1 service_build=$2 idle held rss0 rss1 rss2 thr0 thr1 fd0 fd1 opened still line
  start_trovexacon "$service_build" "$service_cpus" TROVEXACON_MAX_CONNECTIONS="$cap" \
    TROVEXACON_IDLE_TIMEOUT="$hold_timeout" TROVEXACON_HEAD_TIMEOUT="$hold_timeout"
  if [[ -z "$seeded" ]]; then seed_record idle-probe; seeded=1; fi
  # Warm-up: threads, node connections and allocator arenas exist before the first figure.
  on_cpus "$wrk_cpus" wrk -t 2 -c 16 -d 2s -s scripts/load/chain-query.lua http://127.0.0.1:8000 \
    >/dev/null 2>&1 || true
  idle=$(probe "$label-idle")
  sleep 1
  rss0=$(proc_rss_kib "$service_pid"); thr0=$(proc_threads "$service_pid"); fd0=$(proc_fds "$service_pid")
  coproc HOLD { exec ${wrk_cpus:+taskset -c "$wrk_cpus"} python3 scripts/load/idle-connections.py \
    "$connections" "$per_source"; }
  pids+=("$HOLD_PID")
  local hold_in=${HOLD[1]} hold_out=${HOLD[0]}
  read -r -t 300 opened <&"$hold_out" || opened="open ? (no answer from the client)"
  sleep 2
  rss1=$(proc_rss_kib "$service_pid"); thr1=$(proc_threads "$service_pid"); fd1=$(proc_fds "$service_pid")
  held=$(probe "$label-held")
  rss2=$(proc_rss_kib "$service_pid")
  echo >&"$hold_in"
  read -r -t 60 still <&"$hold_out" || still="still-open ?"
  wait "$HOLD_PID" 2>/dev/null || true
  stop_trovexacon
  local n=${opened#open }
  n=${n%% *}
  line=$(awk -v lb="$label" -v n="$n" -v a="$rss0" -v b="$rss1" -v c="$rss2" -v t0="$thr0" -v t1="$thr1" \
    -v f0="$fd0" -v f1="$fd1" -v ip50="$(field "$idle" p50_ms)" -v ip90="$(field "$idle" p90_ms)" \
    -v hp50="$(field "$held" p50_ms)" -v hp90="$(field "$held" p90_ms)" \
    -v hf="$(( $(field "$held" failed) + $(field "$held" socket_errors) ))" -v s="${still#still-open }" 'BEGIN{
    per = n > 0 ? (b - a) / n : 0
    printf "%-5s %7s %9d %9d %9d %8.2f %6d %6d %7d %7d %7.2f %7.2f %7.2f %7.2f %5.2fx %5.2fx %6d  %s",
      lb, n, a, b, c, per, t0, t1, f0, f1, ip50, ip90, hp50, hp90, hp50 / ip50, hp90 / ip90, hf, s }')
  results+=("$line")
}

[[ -n "$old_build" ]] && measure old "$old_build"
measure new "$build"

echo "== $(date -u '+%F %T') UTC; $(nproc) CPUs ($(lscpu | sed -n 's/^Model name: *//p'))"
echo "CPU sets (taskset): service $service_cpus, chain $chain_cpus, client and wrk $wrk_cpus"
echo "connections $connections from $(( (connections + per_source - 1) / per_source )) source addresses," \
  "service cap $cap, descriptor limit $nofile; /query over $probe_connections connection(s), ${probe_seconds}s each"
printf '%-5s %7s %9s %9s %9s %8s %6s %6s %7s %7s %7s %7s %7s %7s %6s %6s %6s  %s\n' bin held \
  rss0_kib rss1_kib rss2_kib kib/conn thr0 thr1 fd0 fd1 idle_p50 idle_p90 held_p50 held_p90 p50_x \
  p90_x failed "still-open / closed-by-service"
echo "(rss0: before the connections, rss1: all held, rss2: after the /query run beside them; kib/conn = (rss1 - rss0) / held)"
for r in "${results[@]}"; do echo "$r"; done
echo "session files: $session"
