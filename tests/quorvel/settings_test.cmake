quorvel_add_test(quorvel_settings_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dotenv_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/settings_loader_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/settings_file_test.cpp
  LIBS quorvel)
