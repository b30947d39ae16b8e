# ms per 1080p 4:2:2 10-bit picture at 3 bpp, on one and two threads, for the tool's text and noise patterns.
add_executable(bench_jpegxs_encode ${CMAKE_CURRENT_LIST_DIR}/jpegxs_encode_bench.cpp
                                   ${CMAKE_SOURCE_DIR}/tools/orvane-xs-tool/test_pattern.cpp)
target_include_directories(bench_jpegxs_encode PRIVATE ${CMAKE_SOURCE_DIR}/tools/orvane-xs-tool)
target_link_libraries(bench_jpegxs_encode PRIVATE xs_jpegxs_codec benchmark::benchmark)
