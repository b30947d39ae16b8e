# ms per 1080p 4:2:2 10-bit picture at 3 bpp, on one and two threads, for the tool's text and noise patterns.
if(TARGET xs_test_patterns)
  add_executable(bench_jpegxs_encode ${CMAKE_CURRENT_LIST_DIR}/jpegxs_encode_bench.cpp)
  target_link_libraries(bench_jpegxs_encode PRIVATE xs_jpegxs_codec xs_test_patterns benchmark::benchmark)
endif()
