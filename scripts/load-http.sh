#!/usr/bin/env bash
# Load figures of the HTTP front end, side by side with nginx in the same run:
# CORS preflights (OPTIONS with Origin, 204) and not-found replies (404) at 64 and 256
# connections, the service's access log going to a file; then the service's resident
# memory after all of it (well over 100,000 requests over 256 connections).
#
# Needs port 8000 free (the service always uses it) and Debian's wrk and nginx-light
# (scripts/install-deps.sh --bench). Loopback only; every run is bounded in time.
# Settings: BUILD_DIR (default build), DURATION seconds per run (default 8),
# NGINX_PORT (default 18080), WRK_THREADS (default a quarter of the cores, at least 2).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench

build=${BUILD_DIR:-build}
duration=${DURATION:-8}
nginx_port=${NGINX_PORT:-18080}
cores=$(nproc)
threads=${WRK_THREADS:-$(( cores / 4 > 2 ? cores / 4 : 2 ))}

if [[ ! -x "$build/service/trovexacon" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target trovexacon -j "$cores" >/dev/null
fi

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
TROVEXACON_QUERY_MNEMONIC="load test placeholder" "$build/service/trovexacon" \
  >"$work/access.log" 2>"$work/service-stderr.log" &
service_pid=$!
wait_port 8000
sleep 0.2
if ! kill -0 "$service_pid" 2>/dev/null; then
  echo "trovexacon did not start (is port 8000 taken?):" >&2
  cat "$work/service-stderr.log" >&2
  exit 1
fi

sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$nginx_port|g" scripts/load/nginx.conf >"$work/nginx.conf"
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_port "$nginx_port"

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
peak_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
thread_count() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }

# run NAME URL SCRIPT CONNECTIONS -> prints "requests/s requests non2xx/3xx"
run() {
  local out
  out=$(wrk -t "$threads" -c "$4" -d "${duration}s" -s "$3" --latency "$2")
  local rps total errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  errors=$(awk '/Non-2xx or 3xx responses:/ {print $5}' <<<"$out")
  local p99
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-28s %6s conns %12s req/s %10s requests  p99 %8s  non-2xx %s\n' \
    "$1" "$4" "$rps" "$total" "$p99" "${errors:-0}"
  echo "$rps" >"$work/rps-$1-$4"
}

echo "== $(date -u '+%F %T') UTC, $cores cores, wrk $threads threads, ${duration}s per run"
echo "service rss at start: $(rss_kib "$service_pid") KiB"
for conns in 64 256; do
  run nginx-preflight "http://127.0.0.1:$nginx_port/create" scripts/load/preflight.lua "$conns"
  run trovexacon-preflight "http://127.0.0.1:8000/create" scripts/load/preflight.lua "$conns"
  run trovexacon-not-found "http://127.0.0.1:8000/nowhere" scripts/load/not_found.lua "$conns"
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
  awk -v c="$conns" 'FNR == 1 && NR == 1 {n = $1} FNR == 1 && NR == 2 {printf "ratio at %s conns: trovexacon preflight / nginx = %.2f\n", c, $1 / n}' \
    "$work/rps-nginx-preflight-$conns" "$work/rps-trovexacon-preflight-$conns"
done
if [[ -s "$work/service-stderr.log" ]]; then
  echo "service standard error:"
  cat "$work/service-stderr.log"
fi
