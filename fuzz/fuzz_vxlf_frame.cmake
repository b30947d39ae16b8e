xs_add_fuzz_target(vxlf_frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vxlf_frame.cpp LIBRARIES xs_wire)
