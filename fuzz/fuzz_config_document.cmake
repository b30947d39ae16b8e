xs_add_fuzz_target(config_document SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_config_document.cpp LIBRARIES xs_shell)
