# A program that declares preferences of every kind; the command-line and
# dump tests run it as a child process.
add_executable(pbase_prefs_testprog ${CMAKE_CURRENT_LIST_DIR}/prefs_testprog.cpp)
target_link_libraries(pbase_prefs_testprog PRIVATE parivo)
if(TARGET pbase_prefs_cmdline_test)
  add_dependencies(pbase_prefs_cmdline_test pbase_prefs_testprog)
  target_compile_definitions(pbase_prefs_cmdline_test PRIVATE
    PREFS_TESTPROG="$<TARGET_FILE:pbase_prefs_testprog>")
endif()
