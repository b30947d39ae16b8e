# Where publish-av's CPU goes per 1080p frame, stage by stage: screen read, conversion, encode, packetise,
# send. Needs the test build's private Xvfb and the tool's av-listen as the receiving end.
if(TARGET xs_present_test_support AND TARGET orvane-xs-tool)
  add_executable(bench_publish_av_stages ${CMAKE_CURRENT_LIST_DIR}/publish_av_stages_bench.cpp)
  target_link_libraries(bench_publish_av_stages PRIVATE xs_capture xs_jpegxs xs_wire xs_transport
                                                        xs_present_test_support xs_test_support PkgConfig::X11)
  add_dependencies(bench_publish_av_stages orvane-xs-tool)
endif()
