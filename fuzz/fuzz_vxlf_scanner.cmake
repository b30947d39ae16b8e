xs_add_fuzz_target(vxlf_scanner SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_vxlf_scanner.cpp LIBRARIES xs_wire)
