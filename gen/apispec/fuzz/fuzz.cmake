# Long enough for bodies past the reader's 8 KiB buffer compaction.
quorvel_add_fuzzer(reply_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_fuzz.cpp
  LIBS apispec
  RUNS 20000
  MAX_LEN 20000)
