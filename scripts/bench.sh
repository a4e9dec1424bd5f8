#!/usr/bin/env bash
# Builds the project and runs every Google Benchmark binary in one run, so that
# figures that are compared with each other come from the same machine state.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
for b in $(find "$build" -type f -name '*_bench' -perm -u+x | sort); do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5 "$@"
done
