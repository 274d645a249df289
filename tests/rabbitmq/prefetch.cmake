# Closes the link's connections and stops and starts the broker: on the
# private node of the private_broker fixture (tests/agent/growth.cmake, read
# before this file), in turn with the other tests on it.
if(NOT DEFINED private_broker_dir)
  message(FATAL_ERROR "the private_broker fixture must be declared before link_prefetch_test")
endif()
add_executable(link_prefetch_test ${CMAKE_CURRENT_LIST_DIR}/prefetch_test.cpp)
target_link_libraries(link_prefetch_test PRIVATE rabbitmq testbroker testsupport GTest::gtest_main quorvel_warnings)
gtest_discover_tests(link_prefetch_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS broker TIMEOUT 300 FIXTURES_REQUIRED private_broker RESOURCE_LOCK private_broker
             ENVIRONMENT QUORVEL_PRIVATE_BROKER=${private_broker_dir})
