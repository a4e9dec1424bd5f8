#!/usr/bin/env bash
# Builds the sanitizer build (clang-16 with AddressSanitizer, UndefinedBehaviorSanitizer and
# libFuzzer's coverage instrumentation, no benchmarks) and runs the whole ctest suite in it,
# the replay of every fuzz corpus included. Any sanitizer report fails its test.
# Extra arguments go to ctest (e.g. -R mnemonic). Directory: SANITIZE_BUILD_DIR, default build-sanitize.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${SANITIZE_BUILD_DIR:-build-sanitize}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEXACON_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build" -j "$(nproc)"
# A report ends the process with a failure status (UBSan is built without recovery); leak
# checking stays on, and the test programs' child processes inherit these settings.
# The tests registered through cmake/trovexacon.cmake carry the same settings themselves.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/cmake/lsan_suppressions.txt:print_suppressions=0}
if [[ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]]; then
  export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
fi
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
