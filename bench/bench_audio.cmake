# Program audio capture against a real sound server; the numbered signal comes from the tests' witness.
if(TARGET xs_test_pulse)
  add_executable(bench_audio_capture ${CMAKE_CURRENT_LIST_DIR}/program_audio_capture_bench.cpp)
  target_link_libraries(bench_audio_capture PRIVATE xs_audio xs_test_pulse)
endif()

# Program audio output fed at the pace of a live stream, with the margin of every service step.
if(TARGET xs_test_monitor)
  add_executable(bench_audio_output ${CMAKE_CURRENT_LIST_DIR}/program_audio_output_bench.cpp)
  target_link_libraries(bench_audio_output PRIVATE xs_audio xs_test_monitor)
endif()
