quorvel_add_test(link_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_unit_test.cpp
  LIBS rabbitmq)

add_library(testbroker STATIC ${CMAKE_CURRENT_LIST_DIR}/requester.cpp ${CMAKE_CURRENT_LIST_DIR}/footprint.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/load.cpp ${CMAKE_CURRENT_LIST_DIR}/private_broker.cpp)
target_include_directories(testbroker PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(testbroker PUBLIC common PkgConfig::RABBITMQ GTest::gtest PRIVATE testsupport quorvel_warnings)

quorvel_add_test(link_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_test.cpp
  LIBS rabbitmq testbroker
  LABELS broker)

# Stops and starts the broker: runs alone.
add_executable(link_restart_test ${CMAKE_CURRENT_LIST_DIR}/restart_test.cpp)
target_link_libraries(link_restart_test PRIVATE rabbitmq testbroker testsupport GTest::gtest_main quorvel_warnings)
gtest_discover_tests(link_restart_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS broker RUN_SERIAL TRUE TIMEOUT 300)

# Drops the link's connections and stops and starts the broker: runs alone.
add_executable(link_growth_test ${CMAKE_CURRENT_LIST_DIR}/growth_test.cpp)
target_link_libraries(link_growth_test PRIVATE rabbitmq testbroker testsupport GTest::gtest_main quorvel_warnings)
gtest_discover_tests(link_growth_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS broker RUN_SERIAL TRUE TIMEOUT 300)

# Serves two queues with its address space capped, for the test of a request
# body that the link cannot hold.
add_executable(capped_serve ${CMAKE_CURRENT_LIST_DIR}/capped_serve.cpp)
target_link_libraries(capped_serve PRIVATE rabbitmq quorvel_warnings)

add_executable(link_capped_test ${CMAKE_CURRENT_LIST_DIR}/capped_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../agent/e2e_harness.cpp)
target_include_directories(link_capped_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../agent)
target_link_libraries(link_capped_test PRIVATE testbroker testsupport GTest::gtest_main quorvel_warnings)
target_compile_definitions(link_capped_test PRIVATE CAPPED_SERVE_PROGRAM="$<TARGET_FILE:capped_serve>")
add_dependencies(link_capped_test capped_serve)
gtest_discover_tests(link_capped_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS broker TIMEOUT 300)

# Against a stand-in broker that stops reading (tests/fixtures/deaf_broker.py):
# needs /usr/bin/python3 and loopback, not the shared broker. Two of its tests
# wait for the heartbeat rule in real time (20 s).
quorvel_add_test(link_deaf_peer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/deaf_peer_test.cpp
  LIBS rabbitmq)
