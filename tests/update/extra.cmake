# A server program for the tests of the archive's root commands.
add_executable(update_propagate_server ${CMAKE_CURRENT_LIST_DIR}/propagate_server.cpp)
target_link_libraries(update_propagate_server PRIVATE parivo)
target_include_directories(update_propagate_server PRIVATE ${CMAKE_CURRENT_LIST_DIR})
if(TARGET update_propagate_test)
  add_dependencies(update_propagate_test update_propagate_server)
  target_compile_definitions(update_propagate_test PRIVATE
    PARIVO_TEXT_PROGRAM="$<TARGET_FILE:update_propagate_server>")
endif()

# The client and server of the two-host archive tests.
add_executable(update_testprog ${CMAKE_CURRENT_LIST_DIR}/update_testprog.cpp)
target_link_libraries(update_testprog PRIVATE parivo)
if(TARGET update_twohost_test)
  add_dependencies(update_twohost_test update_testprog)
  target_compile_definitions(update_twohost_test PRIVATE
    UPDATE_TESTPROG="$<TARGET_FILE:update_testprog>")
endif()
