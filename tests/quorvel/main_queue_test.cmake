quorvel_add_test(main_queue_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_queue_test.cpp
  LIBS quorvel)

quorvel_add_test(main_queue_broker_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_queue_broker_test.cpp
  LIBS quorvel testbroker
  LABELS broker)
