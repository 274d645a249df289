quorvel_add_fuzzer(dotenv_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dotenv_fuzz.cpp
  LIBS quorvel
  RUNS 300000)

quorvel_add_fuzzer(settings_loader_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_loader_fuzz.cpp
  LIBS quorvel
  RUNS 400000)

quorvel_add_fuzzer(settings_roundtrip_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_roundtrip_fuzz.cpp
  LIBS quorvel
  RUNS 150000)
