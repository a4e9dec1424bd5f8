#!/usr/bin/env bash
# Installs what is missing, configures, builds everything (benchmarks included) and runs every test.
# The suite runs twice: first in the sanitizer build (clang-16, AddressSanitizer and
# UndefinedBehaviorSanitizer, build-sanitize/), which also replays every fuzz corpus, then in the
# ordinary build, whose ctest summary is the last thing printed. SANITIZE=0 skips the first run.
set -euo pipefail
cd "$(dirname "$0")/.."
# --container: podman and mmdebstrap, so that the container image's tests run rather than skip.
scripts/install-deps.sh --container
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
if [[ "${SANITIZE:-1}" != 0 ]]; then
  scripts/sanitize.sh
fi
cd "$build"
ctest --output-on-failure -j "$(nproc)"
