# publish as a whole process: raw relay MB/s and CPU s/GB (file, TCP and SRT on loopback), and the
# distances between frame starts of a 60 fps paced relay. Uses up to 256 MiB in the temporary folder.
add_executable(bench_relay ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp)
# Its frames are the wire tests' valid frames.
target_include_directories(bench_relay PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(bench_relay PRIVATE xs_wire xs_platform benchmark::benchmark)
target_compile_definitions(bench_relay PRIVATE XS_WORKER_BINARY="$<TARGET_FILE:orvane-xs-worker>")
add_dependencies(bench_relay orvane-xs-worker)
