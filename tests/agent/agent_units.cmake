quorvel_add_test(agent_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/uevent_parse_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/usb_listing_test.cpp ${CMAKE_CURRENT_LIST_DIR}/allow_list_test.cpp
  LIBS agent)

# Runs in a private network namespace of its own (netns_reexec.cpp).
quorvel_add_test(uevent_netlink_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/uevent_netlink_test.cpp ${CMAKE_CURRENT_LIST_DIR}/netns_reexec.cpp
  LIBS agent
  LABELS netlink)

# The agent's steps in process: stub lsusb and lpr recorder on PATH, the
# cloud unreachable.
quorvel_add_test(agent_steps_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_steps_test.cpp
  LIBS agent)

# The whole agent built, run and destroyed in process: the cloud stand-in,
# the broker on loopback, its uevent socket in a private network namespace.
quorvel_add_test(agent_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_test.cpp ${CMAKE_CURRENT_LIST_DIR}/e2e_harness.cpp
  LIBS agent testbroker PkgConfig::RABBITMQ
  LABELS broker netlink)
