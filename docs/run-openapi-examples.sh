#!/usr/bin/env bash
# End-to-end check of docs/openapi.yaml, run by ctest (docs_openapi_examples_test).
#
#   docs/run-openapi-examples.sh BUILD_DIR OUT_DIR
#
# Starts scripts/dev-run.sh (local chain, service on :8000) with the programs of BUILD_DIR, the
# admin listener on 127.0.0.1:9464 and small limits, so that each limit reply can be provoked
# with a small request; then openapi_examples_test.py sends the description's examples and
# checks the replies. The run command takes fixed ports, so everything runs in a private network
# namespace with only its own loopback. OUT_DIR receives the logs.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$(realpath -m "$1")"
out="$(realpath -m "$2")"

if [[ "${TROVEXACON_IN_NETNS:-}" != 1 ]]; then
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

export SERVICE_PORT=8000 ADMIN_PORT=9464 LIMIT_MAX_BODY=1048576 LIMIT_BODY_MEMORY=1048576
TROVEXACON_ADMIN_ADDR="127.0.0.1:$ADMIN_PORT" TROVEXACON_MAX_BODY="$LIMIT_MAX_BODY" \
  TROVEXACON_BODY_MEMORY="$LIMIT_BODY_MEMORY" TROVEXACON_HEAD_TIMEOUT=1 \
  DEVCHAIN_SKIP_BUILD=1 DEVCHAIN_BUILD_DIR="$build" DEVCHAIN_STATE_DIR="$out/state" \
  "$root/scripts/dev-run.sh" >"$out/dev-run.out" 2>"$out/dev-run.err" </dev/null &
devrun_pid=$!

# dev-run.sh prints its block of values once all its programs listen.
for _ in $(seq 600); do
  grep -q '^Ctrl-C stops' "$out/dev-run.out" 2>/dev/null && break
  if ! kill -0 "$devrun_pid" 2>/dev/null; then
    echo "openapi examples: scripts/dev-run.sh ended early; its standard error:" >&2
    cat "$out/dev-run.err" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q '^Ctrl-C stops' "$out/dev-run.out" ||
  { echo "openapi examples: dev-run.sh did not get ready" >&2; exit 1; }
for port in "$SERVICE_PORT" "$ADMIN_PORT"; do
  for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
done

value() { sed -n "s/^$1: *\([^ ]*\).*/\1/p" "$out/dev-run.out" | head -n 1; }
# The mnemonic is the first indented line after its heading.
WRITER_MNEMONIC="$(awk '/^Writer mnemonic/ {m = 1; next} m && /^  / {sub(/^ +/, ""); print; exit}' \
  "$out/dev-run.out")"
export WRITER_MNEMONIC
export CONTRACT_ACCOUNT="$(value 'Contract account')"
for v in WRITER_MNEMONIC CONTRACT_ACCOUNT; do
  [[ -n "${!v}" ]] || { echo "openapi examples: dev-run.sh printed no $v" >&2; exit 1; }
done

/usr/bin/python3 "$here/openapi_examples_test.py" "$here/openapi.yaml"
