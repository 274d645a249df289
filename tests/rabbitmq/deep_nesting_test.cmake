# The link against a stand-in broker on loopback (tests/fixtures/amqp_stub.py),
# with the agent's own thread stack sizes (cmd/quorvel/startup.h).
quorvel_add_test(link_deep_nesting_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/deep_nesting_test.cpp
  LIBS rabbitmq)
target_include_directories(link_deep_nesting_test PRIVATE ${PROJECT_SOURCE_DIR})
