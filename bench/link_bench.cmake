# Round trip of the link against a bare rabbitmq-c consumer (needs the broker).
add_executable(link_bench ${CMAKE_CURRENT_LIST_DIR}/link_bench.cpp)
target_link_libraries(link_bench PRIVATE quorvel rabbitmq common PkgConfig::RABBITMQ quorvel_warnings)
