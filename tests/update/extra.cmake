# The client and server of the two-host archive tests.
add_executable(update_testprog ${CMAKE_CURRENT_LIST_DIR}/update_testprog.cpp)
target_link_libraries(update_testprog PRIVATE parivo)
if(TARGET update_twohost_test)
  add_dependencies(update_twohost_test update_testprog)
  target_compile_definitions(update_twohost_test PRIVATE
    UPDATE_TESTPROG="$<TARGET_FILE:update_testprog>")
endif()
