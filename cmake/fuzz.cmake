# libFuzzer targets, one per input the agent takes from outside. Included by
# the top-level CMakeLists when QUORVEL_BUILD_FUZZ is on; needs clang
# (scripts/fuzz.sh configures, builds and runs them).
#
# Each target is declared in <module>/fuzz/fuzz.cmake beside the code it
# exercises, with its seed corpus in <module>/fuzz/corpus/<name>/:
#
#   quorvel_add_fuzzer(NAME SOURCES file... LIBS lib... RUNS n [MAX_LEN bytes])
#
# RUNS is the number of inputs the short run of scripts/fuzz.sh tries beyond
# the seeds; MAX_LEN the longest input the fuzzer makes (libFuzzer's default
# otherwise).

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QUORVEL_BUILD_FUZZ needs clang: configure with CC=clang-14 CXX=clang++-14")
endif()
if(NOT QUORVEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORVEL_BUILD_FUZZ brings its own sanitizers: leave QUORVEL_SANITIZE empty")
endif()

# Every library gets the fuzzer's coverage hooks and the sanitizers; only the
# fuzz programs link libFuzzer's own main.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

set_property(GLOBAL PROPERTY QUORVEL_FUZZERS "")
add_custom_target(fuzzers)

function(quorvel_add_fuzzer name)
  cmake_parse_arguments(F "" "RUNS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RUNS)
    message(FATAL_ERROR "quorvel_add_fuzzer(${name}): RUNS is required")
  endif()
  set(corpus ${CMAKE_CURRENT_LIST_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "quorvel_add_fuzzer(${name}): no seed corpus in ${corpus}")
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} quorvel_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
  set(flags "")
  if(F_MAX_LEN)
    set(flags "-max_len=${F_MAX_LEN}")
  endif()
  # One line per target for scripts/fuzz.sh: name, program, seeds, runs, flags.
  set_property(GLOBAL APPEND_STRING PROPERTY QUORVEL_FUZZERS
               "${name}\t$<TARGET_FILE:${name}>\t${corpus}\t${F_RUNS}\t${flags}\n")
endfunction()

function(quorvel_write_fuzzer_list)
  get_property(lines GLOBAL PROPERTY QUORVEL_FUZZERS)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz/targets.tsv CONTENT "${lines}")
endfunction()
