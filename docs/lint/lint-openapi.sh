#!/usr/bin/env bash
# Lints docs/openapi.yaml with Redocly's CLI (pinned in package-lock.json beside this file,
# installed by scripts/install-deps.sh), under the rules of redocly.yaml. Run by ctest
# (docs_openapi_lint_test). Nothing is sent anywhere: telemetry and the update check are off.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cli="$here/node_modules/@redocly/cli/bin/cli.js"
if [[ ! -f "$cli" ]]; then
  echo "openapi lint: @redocly/cli is missing under $here/node_modules; run scripts/install-deps.sh" >&2
  exit 1
fi
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true NO_COLOR=1
exec node "$cli" lint --config "$here/redocly.yaml" "${1:-$here/../openapi.yaml}"
