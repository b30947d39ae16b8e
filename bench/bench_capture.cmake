add_executable(bench_capture ${CMAKE_CURRENT_LIST_DIR}/capture_color_conversion_bench.cpp)
target_link_libraries(bench_capture PRIVATE xs_capture benchmark::benchmark)

# The whole capture path of one screen frame needs the test build's private Xvfb helper.
if(TARGET xs_present_test_support)
  add_executable(bench_screen_capture ${CMAKE_CURRENT_LIST_DIR}/screen_capture_bench.cpp)
  target_link_libraries(bench_screen_capture PRIVATE xs_capture xs_present_test_support benchmark::benchmark
                                                     PkgConfig::X11)
endif()
