# Every test file here runs the real text program (e2e/program_support.h).
file(GLOB PARIVO_E2E_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(src ${PARIVO_E2E_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  parivo_test_needs(e2e_${name} DEPENDS parivo-text
    DEFINITIONS PARIVO_TEXT_PROGRAM="$<TARGET_FILE:parivo-text>")
endforeach()
# The start-up tests start the program under its default server name, and
# need the file-watcher helper beside the client.
parivo_test_needs(e2e_start_test DEPENDS parivo-program)
if(TARGET parivo-fsmonitor)
  parivo_test_needs(e2e_start_test DEPENDS parivo-fsmonitor)
endif()
# The repeat tests run the watch mode, which needs the helper too.
if(TARGET parivo-fsmonitor)
  parivo_test_needs(e2e_repeat_test DEPENDS parivo-fsmonitor)
endif()
