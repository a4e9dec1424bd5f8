# Sourced by the end-to-end tests that run scripts/dev-run.sh (local chain, service, demo page)
# with the programs of a build folder and then drive it: the browser test of the demo page and
# the check of the OpenAPI examples. dev-run.sh takes fixed ports, so each test runs in a private
# network namespace with only its own loopback, where it never meets another copy of the service
# on this machine.
#
# enter_private_network ARGS... re-runs the sourcing script ("$0" ARGS...) in a private network
#   namespace unless TROVEXACON_IN_NETNS=1 says it runs in one already; inside, it brings the
#   loopback up. Call it with the script's own arguments, before anything that should happen
#   only once.
# start_dev_run NAME BUILD OUT [VAR=VALUE...] empties OUT, starts dev-run.sh in the background
#   with the programs of BUILD, a fresh state folder OUT/state and the extra settings given,
#   and returns once dev-run.sh has printed its block of values. Its standard output goes to
#   OUT/dev-run.out, its standard error to OUT/dev-run.err. It sets devrun_pid and owns the
#   EXIT trap, which stops dev-run.sh (and with it the programs it started). If dev-run.sh ends
#   or never gets ready, the script exits 1 with a message that starts with "NAME: ".
# wait_for_ports PORT... waits until each loopback port takes connections.
# dev_run_value LABEL prints the value of the line "LABEL: value" dev-run.sh printed;
#   dev_run_writer_mnemonic prints the writer's mnemonic. Both read the OUT of start_dev_run.
# shellcheck shell=bash

enter_private_network() {
  if [[ "${TROVEXACON_IN_NETNS:-}" != 1 ]]; then
    # Root may make a network namespace; anyone else needs a user namespace around it.
    local ns=(unshare -n)
    [[ $(id -u) -eq 0 ]] || ns=(unshare -r -n)
    export TROVEXACON_IN_NETNS=1
    exec "${ns[@]}" -- "$0" "$@"
  fi
  ip link set lo up
}

devrun_pid=
devrun_out=

stop_dev_run() {
  if [[ -n "$devrun_pid" ]]; then
    kill -TERM "$devrun_pid" 2>/dev/null || true
    wait "$devrun_pid" 2>/dev/null || true
  fi
}

start_dev_run() {
  local name=$1 build=$2 out=$3
  shift 3
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

  rm -rf "$out"
  mkdir -p "$out"
  devrun_out=$out
  trap stop_dev_run EXIT

  env "$@" DEVCHAIN_SKIP_BUILD=1 DEVCHAIN_BUILD_DIR="$build" DEVCHAIN_STATE_DIR="$out/state" \
    "$root/scripts/dev-run.sh" >"$out/dev-run.out" 2>"$out/dev-run.err" </dev/null &
  devrun_pid=$!

  # dev-run.sh prints its block of values once all its programs listen.
  local _
  for _ in $(seq 600); do
    grep -q '^Ctrl-C stops' "$out/dev-run.out" 2>/dev/null && break
    if ! kill -0 "$devrun_pid" 2>/dev/null; then
      echo "$name: scripts/dev-run.sh ended early; its standard error:" >&2
      cat "$out/dev-run.err" >&2
      exit 1
    fi
    sleep 0.1
  done
  grep -q '^Ctrl-C stops' "$out/dev-run.out" ||
    { echo "$name: dev-run.sh did not get ready" >&2; exit 1; }
}

# dev-run.sh gives each program ten seconds to listen; a busy machine may need longer.
wait_for_ports() {
  local port _
  for port in "$@"; do
    for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  done
}

dev_run_value() {
  sed -n "s/^$1: *\([^ ]*\).*/\1/p" "$devrun_out/dev-run.out" | head -n 1
}

# The mnemonic is the first indented line after its heading.
dev_run_writer_mnemonic() {
  awk '/^Writer mnemonic/ {m = 1; next} m && /^  / {sub(/^ +/, ""); print; exit}' \
    "$devrun_out/dev-run.out"
}
