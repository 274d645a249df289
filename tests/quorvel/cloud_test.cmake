quorvel_add_test(cloud_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cloud_test.cpp
  LIBS quorvel)
