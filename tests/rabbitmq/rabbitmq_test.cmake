quorvel_add_test(link_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_unit_test.cpp
  LIBS rabbitmq)

add_library(testbroker STATIC ${CMAKE_CURRENT_LIST_DIR}/requester.cpp ${CMAKE_CURRENT_LIST_DIR}/footprint.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/load.cpp)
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

# Against a stand-in broker that stops reading (tests/fixtures/deaf_broker.py):
# needs /usr/bin/python3 and loopback, not the shared broker. Two of its tests
# wait for the heartbeat rule in real time (20 s).
quorvel_add_test(link_deaf_peer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/deaf_peer_test.cpp
  LIBS rabbitmq)
