# A small program built beside the tests, started through ProgramCommand.
add_executable(print_args ${PROJECT_SOURCE_DIR}/tests/fixtures/print_args.cpp)
target_link_libraries(print_args PRIVATE quorvel_warnings)

quorvel_add_test(support_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_command_test.cpp
  LIBS common)
target_compile_definitions(support_test PRIVATE
  PRINT_ARGS_PROGRAM="$<TARGET_FILE:print_args>"
  TARGET_POINTER_BYTES=${CMAKE_SIZEOF_VOID_P})
add_dependencies(support_test print_args)
