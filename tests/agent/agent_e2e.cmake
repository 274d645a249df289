# The agent executable end to end: RabbitMQ, CUPS with the capture backend,
# the uevent socket in private network namespaces, the cloud stand-in.
quorvel_add_test(agent_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/e2e_harness.cpp
  LIBS quorvel PkgConfig::RABBITMQ nlohmann_json::nlohmann_json
  LABELS agent)
target_compile_definitions(agent_e2e_test PRIVATE QUORVEL_AGENT_BINARY="$<TARGET_FILE:quorvel-bin>")
add_dependencies(agent_e2e_test quorvel-bin)
