quorvel_add_fuzzer(uri_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/uri_fuzz.cpp
  LIBS rabbitmq
  RUNS 2000000)
