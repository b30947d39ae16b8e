# Needs the test build's private Xvfb helper.
if(TARGET xs_present_test_support)
  add_executable(bench_present ${CMAKE_CURRENT_LIST_DIR}/bench_present.cpp)
  target_link_libraries(bench_present PRIVATE xs_present xs_present_test_support benchmark::benchmark)
endif()
