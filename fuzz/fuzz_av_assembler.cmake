xs_add_fuzz_target(av_assembler SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_av_assembler.cpp LIBRARIES xs_wire)
