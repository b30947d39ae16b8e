add_executable(bench_present
  ${CMAKE_CURRENT_LIST_DIR}/bench_present.cpp
  ${CMAKE_SOURCE_DIR}/tests/present/xvfb_server.cpp)
target_include_directories(bench_present PRIVATE ${CMAKE_SOURCE_DIR}/tests/present)
target_link_libraries(bench_present PRIVATE xs_present benchmark::benchmark)
