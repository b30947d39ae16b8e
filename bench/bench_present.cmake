# Needs the test build's private Xvfb helper.
# The receiver's frame (decode, then present) also needs the tool's test pictures.
if(TARGET xs_present_test_support AND TARGET xs_test_patterns)
  add_executable(bench_present ${CMAKE_CURRENT_LIST_DIR}/bench_present.cpp)
  target_link_libraries(bench_present PRIVATE xs_present xs_jpegxs xs_test_patterns xs_present_test_support
                                              benchmark::benchmark)
endif()
