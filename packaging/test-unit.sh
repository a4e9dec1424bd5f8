#!/usr/bin/env bash
# Verifies the systemd unit: fills in its paths (the program path with this build's
# binary, since systemd-analyze checks that it exists), runs systemd-analyze verify, which must
# pass without a single complaint, and checks that the hardening options are present.
# Usage: test-unit.sh <trovexacon.service.in> <path of the trovexacon binary>
# Exit 77 (skipped) when systemd-analyze is not installed.
set -euo pipefail
template=$1 binary=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed (scripts/install-deps.sh installs systemd); skipped"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed -e "s#@TROVEXACON_BIN_DIR@/trovexacon#$binary#" -e "s#@TROVEXACON_ETC_DIR@#/etc/trovexacon#g" \
    -e "s#@TROVEXACON_DOC_DIR@#/usr/share/doc/trovexacon#g" "$template" >"$dir/trovexacon.service"
if grep -n '@[A-Z_]*@' "$dir/trovexacon.service"; then
  echo "FAIL: a placeholder was left in the unit"; exit 1
fi

status=0
out=$(systemd-analyze verify "$dir/trovexacon.service" 2>&1) || status=$?
if [[ $status -ne 0 || -n "$out" ]]; then
  echo "FAIL: systemd-analyze verify (status $status):"
  echo "$out"
  exit 1
fi

# The options an operator expects; a misspelt one would have been reported above.
for want in 'EnvironmentFile=/etc/trovexacon/env' 'WorkingDirectory=/etc/trovexacon' \
            'DynamicUser=yes' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes' \
            'PrivateTmp=yes' 'CapabilityBoundingSet=$' 'RestrictAddressFamilies=' \
            'SystemCallFilter=@system-service' 'RestartPreventExitStatus=2'; do
  if ! grep -q "^$want" "$dir/trovexacon.service"; then
    echo "FAIL: the unit lacks $want"; exit 1
  fi
done

# systemd's own exposure rating of the unit, from 0 (locked down) to 10; fail above 2.
if systemd-analyze security --help 2>/dev/null | grep -q -- '--offline'; then
  if ! out=$(systemd-analyze security --offline=yes --threshold=20 "$dir/trovexacon.service" 2>&1); then
    echo "FAIL: systemd-analyze security rates the unit above 2.0:"
    echo "$out" | tail -5
    exit 1
  fi
  echo "$out" | tail -1
fi
echo "unit verified"
