quorvel_add_test(common_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thread_test.cpp ${CMAKE_CURRENT_LIST_DIR}/handoff_test.cpp
  LIBS common)
