# JPEG XS decoding: ms per 1080p 4:2:2 10-bit picture on one and two threads (the shared 1080p vector and a
# natural-looking 3 bpp picture made with our encoder), whole decodes with scalar against vector kernels,
# and the row kernels on their own.
add_executable(bench_jpegxs ${CMAKE_CURRENT_LIST_DIR}/jpegxs_decode_bench.cpp)
target_link_libraries(bench_jpegxs PRIVATE xs_jpegxs_codec benchmark::benchmark)
target_compile_definitions(bench_jpegxs PRIVATE XS_TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
