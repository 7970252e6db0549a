# A server program for the tests of the archive's root commands.
add_executable(update_propagate_server ${CMAKE_CURRENT_LIST_DIR}/propagate_server.cpp)
target_link_libraries(update_propagate_server PRIVATE parivo)
target_include_directories(update_propagate_server PRIVATE ${CMAKE_CURRENT_LIST_DIR})
parivo_test_needs(update_propagate_test DEPENDS update_propagate_server
  DEFINITIONS PARIVO_TEXT_PROGRAM="$<TARGET_FILE:update_propagate_server>")

# The client and server of the two-host archive tests.
add_executable(update_testprog ${CMAKE_CURRENT_LIST_DIR}/update_testprog.cpp)
target_link_libraries(update_testprog PRIVATE parivo)
parivo_test_needs(update_twohost_test DEPENDS update_testprog
  DEFINITIONS UPDATE_TESTPROG="$<TARGET_FILE:update_testprog>")
