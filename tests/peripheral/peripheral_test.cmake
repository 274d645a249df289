quorvel_add_test(peripheral_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peripheral_test.cpp
  LIBS peripheral)
quorvel_add_test(drawer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drawer_test.cpp
  LIBS peripheral)
quorvel_add_test(hidapi_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hidapi_test.cpp
  LIBS peripheral)
quorvel_add_test(printer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/printer_test.cpp
  LIBS peripheral)
quorvel_add_test(spooler_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spooler_test.cpp
  LIBS peripheral
  LABELS spooler)
quorvel_add_test(action_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/action_test.cpp
  LIBS peripheral)
