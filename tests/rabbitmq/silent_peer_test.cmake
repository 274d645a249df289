# The link against a stand-in broker on loopback (tests/fixtures/amqp_stub.py)
# whose first connection goes silent: needs /usr/bin/python3 and loopback,
# not the shared broker. Its heartbeats run in real time (about 4 s a test).
quorvel_add_test(link_silent_peer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/silent_peer_test.cpp
  LIBS rabbitmq)
