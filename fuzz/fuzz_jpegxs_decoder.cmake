xs_add_fuzz_target(jpegxs_decoder
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_jpegxs_decoder.cpp
  LIBRARIES xs_jpegxs xs_jpegxs_codec)
