quorvel_add_test(apispec_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_test.cpp ${CMAKE_CURRENT_LIST_DIR}/read_json_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/http_client_test.cpp
  LIBS apispec)
