quorvel_add_fuzzer(uevent_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/uevent_fuzz.cpp
  LIBS agent
  RUNS 400000)

quorvel_add_fuzzer(usb_listing_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_listing_fuzz.cpp
  LIBS agent
  RUNS 250000)
