add_executable(bench_capture ${CMAKE_CURRENT_LIST_DIR}/capture_color_bench.cpp)
target_link_libraries(bench_capture PRIVATE xs_capture benchmark::benchmark)
