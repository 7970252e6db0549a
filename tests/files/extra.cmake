# The server process of the propagation tests.
add_executable(files_testprog ${CMAKE_CURRENT_LIST_DIR}/files_testprog.cpp)
target_link_libraries(files_testprog PRIVATE parivo)
target_include_directories(files_testprog PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/..)
foreach(t files_replica_ops_test files_copy_into_place_test files_transport_test files_merge_test)
  parivo_test_needs(${t} DEPENDS files_testprog INCLUDES ${CMAKE_CURRENT_LIST_DIR}
    DEFINITIONS FILES_TESTPROG="$<TARGET_FILE:files_testprog>")
endforeach()
