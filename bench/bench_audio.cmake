# Program audio capture against a real sound server; the numbered signal comes from the tests' witness.
if(TARGET xs_test_pulse)
  add_executable(bench_audio_capture ${CMAKE_CURRENT_LIST_DIR}/program_audio_capture_bench.cpp)
  target_link_libraries(bench_audio_capture PRIVATE xs_audio xs_test_pulse)
endif()
