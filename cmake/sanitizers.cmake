# The sanitizer and fuzzing build: -DTROVEXACON_SANITIZE=ON, configured with clang-16
# (scripts/test.sh makes it in build-sanitize/). Every library, test and program is built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and a report ends the process with a failure,
# so any report fails its ctest entry. With clang the same objects also carry libFuzzer's
# coverage instrumentation, and the fuzz targets (*_fuzz.cc beside the code they feed) link
# against them: one extra build serves the second run of the suite and the replay of the corpora.

option(TROVEXACON_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TROVEXACON_BENCHMARKS "Build the benchmark binaries" ON)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  include(CheckCXXSourceCompiles)
  # libstdc++ 12 declares std::expected (and the constexpr std::variant) only when
  # __cpp_concepts is 202002L, because both need conditionally trivial special members.
  # clang 16 implements those (P0848) but still reports 201907L for the whole feature; clang 19
  # is the first to report 202002L. Raise the macro only when <expected> would otherwise be empty.
  set(CMAKE_REQUIRED_FLAGS "-std=c++23")
  check_cxx_source_compiles("#include <expected>
    int main() { std::expected<int, int> e{1}; return *e - 1; }" TROVEXACON_HAVE_STD_EXPECTED)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT TROVEXACON_HAVE_STD_EXPECTED)
    add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
  endif()
endif()

# The fuzz targets link libFuzzer only in the clang sanitizer build; fuzz_targets.txt lists them
# (name, binary, seed corpus) for scripts/fuzz.sh.
set(TROVEXACON_FUZZ OFF)
if(TROVEXACON_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(TROVEXACON_FUZZ ON)
endif()
file(WRITE ${PROJECT_BINARY_DIR}/fuzz_targets.txt "")

if(TROVEXACON_SANITIZE)
  set(TROVEXACON_BENCHMARKS OFF)
  # -O1 keeps the instrumented libraries quick (tests and generated code get -O0, see below);
  # line tables are enough for the file:line of every frame in a report. libstdc++'s own checks
  # (an index past a string_view or vector, front() of an empty one) abort as a report would.
  set(_san_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
      -D_GLIBCXX_ASSERTIONS)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    list(APPEND _san_flags -fsanitize=fuzzer-no-link)
    set(_debug_flags -gline-tables-only)
  else()
    set(_debug_flags -g1)
  endif()
  add_compile_options(${_san_flags} ${_debug_flags})
  # Settings of every test run in this build (scripts/sanitize.sh sets the same for anything else
  # it starts): a report fails the test, leak checking is on with the third-party suppressions.
  set(TROVEXACON_SANITIZER_ENV
    "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan_suppressions.txt:print_suppressions=0")
  find_program(TROVEXACON_SYMBOLIZER NAMES llvm-symbolizer-16 llvm-symbolizer)
  if(TROVEXACON_SYMBOLIZER)
    list(APPEND TROVEXACON_SANITIZER_ENV "ASAN_SYMBOLIZER_PATH=${TROVEXACON_SYMBOLIZER}")
  endif()
  add_link_options(-fsanitize=address,undefined)
  foreach(_config RELWITHDEBINFO RELEASE DEBUG)
    set(CMAKE_C_FLAGS_${_config} "-O1 -DNDEBUG")
    set(CMAKE_CXX_FLAGS_${_config} "-O1 -DNDEBUG")
  endforeach()
endif()

# Called once every subsystem is added: in the sanitizer build the generated protobuf and gRPC
# code is compiled at -O0 (a third of the time at -O1; it is protoc's code, not ours to debug).
function(trovexacon_sanitizer_finish)
  if(NOT TROVEXACON_SANITIZE)
    return()
  endif()
  foreach(_target wire_proto wire_grpc)
    if(TARGET ${_target})
      target_compile_options(${_target} PRIVATE -O0)
    endif()
  endforeach()
endfunction()
