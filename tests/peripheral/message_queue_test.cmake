quorvel_add_test(message_queue_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_queue_test.cpp
  LIBS peripheral
  LABELS broker)
