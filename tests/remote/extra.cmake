# A server program for the tests that run the protocol between two processes.
add_executable(remote_testprog ${CMAKE_CURRENT_LIST_DIR}/remote_testprog.cpp)
target_link_libraries(remote_testprog PRIVATE parivo)
target_include_directories(remote_testprog PRIVATE ${CMAKE_CURRENT_LIST_DIR})
if(TARGET remote_remote_process_test)
  add_dependencies(remote_remote_process_test remote_testprog)
  target_compile_definitions(remote_remote_process_test PRIVATE
    REMOTE_TESTPROG="$<TARGET_FILE:remote_testprog>")
endif()
