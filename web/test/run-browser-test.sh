#!/usr/bin/env bash
# Browser end-to-end test of the demo page, run by ctest (web_browser_test).
#
#   web/test/run-browser-test.sh BUILD_DIR OUT_DIR
#
# Starts scripts/dev-run.sh (local chain, service on :8000, page on :3000) with the programs of
# BUILD_DIR, then lets browser.test.mjs drive Debian's chromium through the page. The run command
# takes fixed ports, so everything runs in a private network namespace with only its own
# loopback: it never meets another copy of the service on this machine. OUT_DIR receives the
# logs and the screenshot.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(realpath -m "$1")"
out="$(realpath -m "$2")"

if [[ "${TROVEXACON_IN_NETNS:-}" != 1 ]]; then
  if [[ ! -f "$here/node_modules/playwright-core/package.json" ]]; then
    echo "web test: playwright-core is missing under $here/node_modules; run scripts/install-deps.sh" >&2
    exit 1
  fi
  # Root may make a network namespace; anyone else needs a user namespace around it.
  ns=(unshare -n)
  [[ $(id -u) -eq 0 ]] || ns=(unshare -r -n)
  export TROVEXACON_IN_NETNS=1
  exec "${ns[@]}" -- "$0" "$@"
fi

ip link set lo up
rm -rf "$out"
mkdir -p "$out"

devrun_pid=
finish() {
  if [[ -n "$devrun_pid" ]]; then
    kill -TERM "$devrun_pid" 2>/dev/null || true
    wait "$devrun_pid" 2>/dev/null || true
  fi
}
trap finish EXIT

DEVCHAIN_SKIP_BUILD=1 DEVCHAIN_BUILD_DIR="$build" DEVCHAIN_STATE_DIR="$out/state" \
  "$root/scripts/dev-run.sh" >"$out/dev-run.out" 2>"$out/dev-run.err" </dev/null &
devrun_pid=$!

# dev-run.sh prints its block of values once all three programs listen.
for _ in $(seq 600); do
  grep -q '^Ctrl-C stops' "$out/dev-run.out" 2>/dev/null && break
  if ! kill -0 "$devrun_pid" 2>/dev/null; then
    echo "web test: scripts/dev-run.sh ended early; its standard error:" >&2
    cat "$out/dev-run.err" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q '^Ctrl-C stops' "$out/dev-run.out" || { echo "web test: dev-run.sh did not get ready" >&2; exit 1; }

# dev-run.sh gives each program ten seconds to listen; a busy machine may need longer.
for port in 8000 3000; do
  for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
done

value() { sed -n "s/^$1: *\([^ ]*\).*/\1/p" "$out/dev-run.out" | head -n 1; }
# The mnemonic is the first indented line after its heading.
WRITER_MNEMONIC="$(awk '/^Writer mnemonic/ {m = 1; next} m && /^  / {sub(/^ +/, ""); print; exit}' \
  "$out/dev-run.out")"
export WRITER_MNEMONIC
export WRITER_ADDRESS="$(value 'Writer address')"
export CONTRACT_ACCOUNT="$(value 'Contract account')"
export PAGE_URL="$(value 'Demo page')"
export SERVICE_LOG="$out/dev-run.out"
export PROGRAMS_STDERR="$out/dev-run.err"
export PAGE_LOG="$(ls "$out"/state/*/web.log)"
export SCREENSHOT="$out/screenshot.png"
for v in WRITER_MNEMONIC WRITER_ADDRESS CONTRACT_ACCOUNT PAGE_URL; do
  [[ -n "${!v}" ]] || { echo "web test: dev-run.sh printed no $v" >&2; exit 1; }
done

cd "$here"
node --test --test-reporter=spec browser.test.mjs
