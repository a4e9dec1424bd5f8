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

if [[ ! -f "$here/node_modules/playwright-core/package.json" ]]; then
  echo "web test: playwright-core is missing under $here/node_modules; run scripts/install-deps.sh" >&2
  exit 1
fi

# shellcheck source=../../scripts/lib/dev-run-session.sh
source "$root/scripts/lib/dev-run-session.sh"
enter_private_network "$@"

start_dev_run "web test" "$build" "$out"
wait_for_ports 8000 3000

WRITER_MNEMONIC="$(dev_run_writer_mnemonic)"
export WRITER_MNEMONIC
export WRITER_ADDRESS="$(dev_run_value 'Writer address')"
export CONTRACT_ACCOUNT="$(dev_run_value 'Contract account')"
export PAGE_URL="$(dev_run_value 'Demo page')"
export SERVICE_LOG="$out/dev-run.out"
export PROGRAMS_STDERR="$out/dev-run.err"
export PAGE_LOG="$(ls "$out"/state/*/web.log)"
export SCREENSHOT="$out/screenshot.png"
for v in WRITER_MNEMONIC WRITER_ADDRESS CONTRACT_ACCOUNT PAGE_URL; do
  [[ -n "${!v}" ]] || { echo "web test: dev-run.sh printed no $v" >&2; exit 1; }
done

cd "$here"
node --test --test-reporter=spec browser.test.mjs
