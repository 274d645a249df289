quorvel_add_test(agent_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/uevent_parse_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/usb_listing_test.cpp ${CMAKE_CURRENT_LIST_DIR}/allow_list_test.cpp
  LIBS agent)
target_compile_definitions(agent_unit_test PRIVATE
  QUORVEL_LSUSB_STUB_DIR="${CMAKE_CURRENT_LIST_DIR}/../fixtures")

# Runs in a private network namespace of its own (netns_reexec.cpp).
quorvel_add_test(uevent_netlink_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/uevent_netlink_test.cpp ${CMAKE_CURRENT_LIST_DIR}/netns_reexec.cpp
  LIBS agent
  LABELS netlink)

# The supervisor's steps in process: stub lsusb and lpr recorder on PATH, the
# cloud unreachable.
quorvel_add_test(supervisor_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervisor_test.cpp
  LIBS agent)
