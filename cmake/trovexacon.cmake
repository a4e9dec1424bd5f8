# Helpers shared by every subsystem's CMakeLists.txt.

# trovexacon_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# Builds one GoogleTest binary beside the code it tests and registers it with ctest.
function(trovexacon_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(TROVEXACON_SANITIZE)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${TROVEXACON_SANITIZER_ENV}")
    # Test code is compiled at -O0 there: it is instrumented all the same and its share of the
    # build's time falls by half or more (the libraries under test stay at -O1).
    target_compile_options(${T_NAME} PRIVATE -O0)
  endif()
  if(T_RESOURCE_LOCK)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
endfunction()

# trovexacon_benchmark(NAME <name> SOURCES <files...> LIBS <targets...>)
# Built with everything else, run only by scripts/bench.sh; the sanitizer build skips them.
function(trovexacon_benchmark)
  if(NOT TROVEXACON_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# trovexacon_fuzz(NAME <name> SOURCE <file> LIBS <targets...>)
# A fuzz target: <file> defines LLVMFuzzerTestOneInput and sits beside the code it feeds, and its
# seed corpus is the folder <file without .cc>_corpus beside it. In the clang sanitizer build the
# target links libFuzzer (scripts/fuzz.sh fuzzes it); in every other build a small driver runs
# each input once, so an interface change that breaks a target shows in the ordinary build.
# Either way ctest replays the seed corpus (test <name>_corpus, label fuzz).
function(trovexacon_fuzz)
  cmake_parse_arguments(F "" "NAME;SOURCE" "LIBS" ${ARGN})
  get_filename_component(_src ${F_SOURCE} ABSOLUTE)
  string(REGEX REPLACE "\\.cc$" "_corpus" _corpus ${_src})
  if(TROVEXACON_FUZZ)
    add_executable(${F_NAME} ${_src})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    # -runs=0: run every seed once and stop; nothing is written into the corpus.
    add_test(NAME ${F_NAME}_corpus COMMAND ${F_NAME} -runs=0 -timeout=60 ${_corpus})
    file(APPEND ${PROJECT_BINARY_DIR}/fuzz_targets.txt "${F_NAME} ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME} ${_corpus}\n")
  else()
    add_executable(${F_NAME} ${_src} ${PROJECT_SOURCE_DIR}/common/testing/fuzz_replay_main.cc)
    add_test(NAME ${F_NAME}_corpus COMMAND ${F_NAME} ${_corpus})
  endif()
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_tests_properties(${F_NAME}_corpus PROPERTIES LABELS fuzz)
  if(TROVEXACON_SANITIZER_ENV)
    set_tests_properties(${F_NAME}_corpus PROPERTIES ENVIRONMENT "${TROVEXACON_SANITIZER_ENV}")
  endif()
endfunction()

# trovexacon_link_jemalloc(<program>)
# Makes a program allocate through jemalloc when the library is installed (libjemalloc-dev),
# otherwise through the C library's allocator. gRPC, protobuf and OpenSSL allocate and free
# dozens of small blocks per call, many freed on another thread than the one that made them;
# jemalloc's per-thread caches serve them without the arena locks glibc takes. The sanitizer
# build keeps its own allocator.
function(trovexacon_link_jemalloc program)
  if(TROVEXACON_SANITIZE)
    return()
  endif()
  find_library(TROVEXACON_JEMALLOC jemalloc)
  if(TROVEXACON_JEMALLOC)
    # Nothing refers to it by name: it must be linked even where --as-needed is the default.
    target_link_options(${program} PRIVATE
      "LINKER:--push-state,--no-as-needed,${TROVEXACON_JEMALLOC},--pop-state")
  else()
    message(STATUS "jemalloc not found: ${program} uses the C library's allocator")
  endif()
endfunction()
