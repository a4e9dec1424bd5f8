#!/usr/bin/env bash
# Fuzzes every libFuzzer target of the sanitizer build for a set time, one target after another,
# starting from its seed corpus in the repository.
#
#   scripts/fuzz.sh [minutes per target, default 5] [target name ...]
#
# Target names are those of build-sanitize/fuzz_targets.txt (e.g. service_multipart_fuzz); none
# means all. JOBS (default 1) runs that many fuzzing processes per target. New inputs go to
# fuzz-out/<target>/corpus and anything that fails to fuzz-out/<target>/ (crash-*, leak-*,
# timeout-*, oom-*); the seed corpus is never written. Reproduce a failure with
# build-sanitize/<dir>/<target> fuzz-out/<target>/crash-..., and add the input to the seed corpus
# once fixed, so that ctest replays it from then on. Exits 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-5}
shift || true
build=${SANITIZE_BUILD_DIR:-build-sanitize}
out=$(mkdir -p "${FUZZ_OUT:-fuzz-out}" && cd "${FUZZ_OUT:-fuzz-out}" && pwd)
jobs=${JOBS:-1}

# Builds the sanitizer build (and installs what it needs) without running the suite.
scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEXACON_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/cmake/lsan_suppressions.txt:print_suppressions=0}
if [[ -x /usr/lib/llvm-16/bin/llvm-symbolizer ]]; then
  export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}
fi
failed=()
while read -r name binary corpus; do
  [[ -n "$name" ]] || continue
  if [[ $# -gt 0 && ! " $* " == *" $name "* ]]; then continue; fi
  dir="$out/$name"
  mkdir -p "$dir/corpus"
  echo "== $name: $minutes min" >&2
  parallel=()
  if [[ "$jobs" -gt 1 ]]; then parallel=(-fork="$jobs"); fi
  # The first folder receives new inputs; the seed folder is only read. The targets' own output
  # is closed; libFuzzer's and the sanitizers' reports still reach the log.
  if ! (cd "$dir" && "$binary" corpus "$corpus" -max_total_time=$((minutes * 60)) -timeout=25 \
      -rss_limit_mb=2048 -artifact_prefix="$dir/" -print_final_stats=1 -close_fd_mask=3 \
      "${parallel[@]}" >"$dir/log" 2>&1); then
    failed+=("$name")
    echo "   FAILED: see $dir/log and $dir/" >&2
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb" "$dir/log" | sed 's/^/   /' >&2 || true
done <"$build/fuzz_targets.txt"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
