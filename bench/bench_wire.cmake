# The wire benchmarks build their streams from the wire tests' valid frames and packets.
add_executable(bench_wire ${CMAKE_CURRENT_LIST_DIR}/wire_codec_bench.cpp)
target_include_directories(bench_wire PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_wire PRIVATE xs_wire benchmark::benchmark)

# Writes a 1 GiB file to the temporary folder for the run and removes it afterwards.
add_executable(bench_wire_verify_av ${CMAKE_CURRENT_LIST_DIR}/wire_verify_av_bench.cpp)
target_include_directories(bench_wire_verify_av PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_wire_verify_av PRIVATE xs_wire benchmark::benchmark)
target_compile_definitions(bench_wire_verify_av PRIVATE XS_WORKER_BINARY="$<TARGET_FILE:orvane-xs-worker>")
add_dependencies(bench_wire_verify_av orvane-xs-worker)
