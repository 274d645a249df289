# The entry module's parts, in process.
quorvel_add_test(agent_entry_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/syslog_writer_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/log_target_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/settings_store_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/shutdown_test.cpp
  LIBS agent)

# Start-up and shutdown of the built executable.
quorvel_add_test(agent_startup_exe_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_exe_test.cpp
  LIBS common
  LABELS agent)
add_dependencies(agent_startup_exe_test quorvel-bin)
