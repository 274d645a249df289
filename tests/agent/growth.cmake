# A RabbitMQ node of the tests' own, started once for the tests that close
# connections on their broker and stop and start it (the shared broker's
# users are not disturbed), and stopped after them.
set(private_broker_dir ${CMAKE_CURRENT_BINARY_DIR}/private-broker)
add_test(NAME private_broker_start
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../fixtures/private_broker.sh start ${private_broker_dir})
add_test(NAME private_broker_stop
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../fixtures/private_broker.sh stop ${private_broker_dir})
set_tests_properties(private_broker_start PROPERTIES FIXTURES_SETUP private_broker LABELS broker TIMEOUT 200)
set_tests_properties(private_broker_stop PROPERTIES FIXTURES_CLEANUP private_broker LABELS broker TIMEOUT 200)

# The agent in process on the private broker: one serving task per
# queue, deleted queues served again, and no growth across closes, restarts,
# deletions and failed set-ups. They stop
# the node and close its connections, so they take turns on it.
add_executable(agent_growth_test ${CMAKE_CURRENT_LIST_DIR}/growth_test.cpp ${CMAKE_CURRENT_LIST_DIR}/e2e_harness.cpp)
target_link_libraries(agent_growth_test PRIVATE agent PkgConfig::RABBITMQ testbroker testsupport GTest::gtest_main quorvel_warnings)
gtest_discover_tests(agent_growth_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS broker TIMEOUT 300 FIXTURES_REQUIRED private_broker RESOURCE_LOCK private_broker
             ENVIRONMENT QUORVEL_PRIVATE_BROKER=${private_broker_dir})
