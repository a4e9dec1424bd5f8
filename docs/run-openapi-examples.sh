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

# shellcheck source=../scripts/lib/dev-run-session.sh
source "$root/scripts/lib/dev-run-session.sh"
enter_private_network "$@"

export SERVICE_PORT=8000 ADMIN_PORT=9464 LIMIT_MAX_BODY=1048576 LIMIT_BODY_MEMORY=1048576
start_dev_run "openapi examples" "$build" "$out" \
  TROVEXACON_ADMIN_ADDR="127.0.0.1:$ADMIN_PORT" TROVEXACON_MAX_BODY="$LIMIT_MAX_BODY" \
  TROVEXACON_BODY_MEMORY="$LIMIT_BODY_MEMORY" TROVEXACON_HEAD_TIMEOUT=1
wait_for_ports "$SERVICE_PORT" "$ADMIN_PORT"

WRITER_MNEMONIC="$(dev_run_writer_mnemonic)"
export WRITER_MNEMONIC
export CONTRACT_ACCOUNT="$(dev_run_value 'Contract account')"
for v in WRITER_MNEMONIC CONTRACT_ACCOUNT; do
  [[ -n "${!v}" ]] || { echo "openapi examples: dev-run.sh printed no $v" >&2; exit 1; }
done

/usr/bin/python3 "$here/openapi_examples_test.py" "$here/openapi.yaml"
