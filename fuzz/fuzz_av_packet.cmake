xs_add_fuzz_target(av_packet SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_av_packet.cpp LIBRARIES xs_wire)
