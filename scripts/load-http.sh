#!/usr/bin/env bash
# Load figures of the HTTP front end, side by side with nginx in the same run:
# CORS preflights (OPTIONS with Origin, 204) and not-found replies (404) at 64 and 256
# connections, the service's access log going to a file; then the service's resident
# memory after all of it (well over 100,000 requests over 256 connections). Each run also
# prints the CPU time per request of the server it loaded (the service's, or nginx's master and
# workers together, from /proc), and the ratios to nginx of the same round.
#
# With OLD_BUILD_DIR set, a second service binary (for example a build of an earlier commit) is
# loaded first, the same way and beside the same nginx, each binary in a round of its own with
# nginx measured again in that round; the binaries take port 8000 in turn.
#
# Needs port 8000 free (the service always uses it; run it in a private network namespace,
# unshare -n, when another may be running) and Debian's wrk and nginx-light
# (scripts/install-deps.sh --bench). Loopback only; every run is bounded in time.
# Settings: BUILD_DIR (default build), OLD_BUILD_DIR (default none), DURATION seconds per run
# (default 8), NGINX_PORT (default 18080), WRK_THREADS (default a quarter of the cores, at least
# 2), SERVICE_CPUS (taskset list of the service and of nginx, whose workers are as many as its
# CPUs; default: no pinning, nginx one worker per core), WRK_CPUS (taskset list of wrk; default:
# no pinning).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench

build=${BUILD_DIR:-build}
old_build=${OLD_BUILD_DIR:-}
service_cpus=${SERVICE_CPUS:-}
wrk_cpus=${WRK_CPUS:-}
duration=${DURATION:-8}
nginx_port=${NGINX_PORT:-18080}
cores=$(nproc)
threads=${WRK_THREADS:-$(( cores / 4 > 2 ? cores / 4 : 2 ))}

if [[ ! -x "$build/service/trovexacon" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target trovexacon -j "$cores" >/dev/null
fi
if [[ -n "$old_build" && ! -x "$old_build/service/trovexacon" ]]; then
  echo "load-http: no service binary in $old_build" >&2
  exit 1
fi
pinned() {  # cpu-list command...: runs the command on those CPUs when a list is given
  local cpus=$1
  shift
  if [[ -n "$cpus" ]]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

work=$(mktemp -d)
service_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

# Another program on port 8000 (an end-to-end run, a dev server) would take our load.
if (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null; then
  echo "port 8000 is already taken; stop whatever listens there first" >&2
  exit 1
fi

# The query account is never used by these requests.
start_service() {  # build-dir
  : >"$work/access.log"
  : >"$work/service-stderr.log"
  TROVEXACON_QUERY_MNEMONIC="load test placeholder" ${service_cpus:+taskset -c "$service_cpus"} \
    "$1/service/trovexacon" >"$work/access.log" 2>"$work/service-stderr.log" &
  service_pid=$!
  wait_port 8000
  sleep 0.2
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "trovexacon did not start (is port 8000 taken?):" >&2
    cat "$work/service-stderr.log" >&2
    exit 1
  fi
}
stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null || break; sleep 0.1; done
}

# On a CPU set, nginx gets one worker per CPU of it, as the service gets its threads' CPUs.
workers=auto
if [[ -n "$service_cpus" ]]; then workers=$(taskset -c "$service_cpus" nproc); fi
sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$nginx_port|g" -e "s|^worker_processes auto;|worker_processes $workers;|" \
  scripts/load/nginx.conf >"$work/nginx.conf"
${service_cpus:+taskset -c "$service_cpus"} nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_port "$nginx_port"

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
peak_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
thread_count() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
ticks=$(getconf CLK_TCK)
# CPU seconds of the processes given (user and system).
cpu_seconds() {
  local pid sum=0
  for pid in "$@"; do
    sum=$(awk -v s="$sum" -v t="$ticks" '{sub(/.*\) /, ""); print s + ($12 + $13) / t}' "/proc/$pid/stat")
  done
  echo "$sum"
}

# run NAME URL SCRIPT CONNECTIONS PID... -> prints requests/s, requests, p99, non-2xx and the CPU
# microseconds per request of the given server processes
run() {
  local name=$1 url=$2 script=$3 conns=$4 out before after
  shift 4
  before=$(cpu_seconds "$@")
  out=$(pinned "$wrk_cpus" wrk -t "$threads" -c "$conns" -d "${duration}s" -s "$script" --latency "$url")
  after=$(cpu_seconds "$@")
  local rps total errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  errors=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  local p99
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  local cpu_us
  cpu_us=$(awk -v a="$after" -v b="$before" -v n="$total" 'BEGIN{printf "%.2f", (a - b) / n * 1e6}')
  printf '%-28s %6s conns %12s req/s %10s requests  p99 %8s  non-2xx %-6s %8s CPU us/req\n' \
    "$name" "$conns" "$rps" "$total" "$p99" "${errors:-0}" "$cpu_us"
  echo "$rps $cpu_us" >"$work/rps-$name-$conns"
}

echo "== $(date -u '+%F %T') UTC, $cores cores ($(lscpu | sed -n 's/^Model name: *//p')), wrk $threads threads, ${duration}s per run"
echo "CPU sets (taskset): service and nginx ${service_cpus:-any} (nginx $workers workers), wrk ${wrk_cpus:-any}"
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid"); }
round() {  # label build-dir
  local label=$1 conns
  start_service "$2"
  echo "-- $label: $2/service/trovexacon"
  echo "service rss at start: $(rss_kib "$service_pid") KiB"
  for conns in 64 256; do
    run "nginx-preflight-$label" "http://127.0.0.1:$nginx_port/create" scripts/load/preflight.lua "$conns" $(nginx_pids)
    run "trovexacon-preflight-$label" "http://127.0.0.1:8000/create" scripts/load/preflight.lua "$conns" "$service_pid"
    run "trovexacon-not-found-$label" "http://127.0.0.1:8000/nowhere" scripts/load/not_found.lua "$conns" "$service_pid"
  done
  sleep 1
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "trovexacon ended during the runs:" >&2
    cat "$work/service-stderr.log" >&2
    exit 1
  fi
  echo "service after the runs: rss $(rss_kib "$service_pid") KiB, peak $(peak_kib "$service_pid") KiB," \
    "threads $(thread_count "$service_pid"), access log $(wc -l <"$work/access.log") lines"
  for conns in 64 256; do
    awk -v c="$conns" -v l="$label" 'FNR == 1 && NR == 1 {n = $1; nc = $2} FNR == 1 && NR == 2 {
      printf "ratio at %s conns (%s): trovexacon preflight / nginx = %.2f requests/s, %.2f CPU per request\n", c, l, $1 / n, $2 / nc}' \
      "$work/rps-nginx-preflight-$label-$conns" "$work/rps-trovexacon-preflight-$label-$conns"
  done
  if [[ -s "$work/service-stderr.log" ]]; then
    echo "service standard error:"
    cat "$work/service-stderr.log"
  fi
  stop_service
}
if [[ -n "$old_build" ]]; then round old "$old_build"; fi
round new "$build"
