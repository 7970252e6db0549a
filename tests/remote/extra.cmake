# A server program for the tests that run the protocol between two processes.
add_executable(remote_testprog ${CMAKE_CURRENT_LIST_DIR}/remote_testprog.cpp)
target_link_libraries(remote_testprog PRIVATE parivo)
target_include_directories(remote_testprog PRIVATE ${CMAKE_CURRENT_LIST_DIR})
parivo_test_needs(remote_remote_process_test DEPENDS remote_testprog
  DEFINITIONS REMOTE_TESTPROG="$<TARGET_FILE:remote_testprog>")

# The receive loop's libFuzzer target: the whole library built with clang
# next to the GCC build, and a bounded run of it in the suite, from the
# messages of the golden transcript. Skipped where clang is not installed.
find_program(PARIVO_CLANGXX NAMES clang++-14 clang++)
if(PARIVO_CLANGXX AND PARIVO_SANITIZE AND NOT WIN32)
  # Without the function-type check, which clang 14 cannot emit for
  # coroutines ("Cannot represent a difference across sections").
  set(_rfuzz_flags -std=c++20 -O1 -g -fno-omit-frame-pointer
      -fsanitize=address,undefined,float-cast-overflow -fno-sanitize=function
      -fno-sanitize-recover=undefined,float-cast-overflow -DPARIVO_REMOTE_CORE_ONLY)
  set(_rfuzz_dir ${CMAKE_CURRENT_BINARY_DIR}/remote_receive_fuzz.dir)
  set(_rfuzz_objects "")
  # The modules the receive loop stands on (clang 14 refuses some others of
  # the core, which GCC accepts); the target runs their initializers itself.
  set(_rfuzz_sources ${PARIVO_SYSTEM_SOURCES} ${PARIVO_BASE_SOURCES} ${PARIVO_LWT_SOURCES})
  foreach(m remote fspath fileutil name path case pred)
    list(APPEND _rfuzz_sources ${CMAKE_SOURCE_DIR}/src/${m}.cpp)
  endforeach()
  foreach(src ${_rfuzz_sources} ${CMAKE_CURRENT_LIST_DIR}/remote_receive_fuzz.cpp)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${_rfuzz_dir}/${objname}.o)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_rfuzz_dir}
      COMMAND ${PARIVO_CLANGXX} ${_rfuzz_flags} -fsanitize=fuzzer-no-link
              -iquote ${CMAKE_SOURCE_DIR}/src -I${CMAKE_CURRENT_LIST_DIR} -MD -MF ${obj}.d
              -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Building fuzz object ${objname}.o"
      VERBATIM)
    list(APPEND _rfuzz_objects ${obj})
  endforeach()
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/remote_receive_fuzz
    COMMAND ${PARIVO_CLANGXX} ${_rfuzz_flags} -fsanitize=fuzzer ${_rfuzz_objects}
            -lcrypto -lpthread -o ${CMAKE_CURRENT_BINARY_DIR}/remote_receive_fuzz
    DEPENDS ${_rfuzz_objects}
    COMMENT "Linking remote_receive_fuzz"
    VERBATIM)
  add_custom_target(remote_receive_fuzz_build ALL
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/remote_receive_fuzz)
  file(GLOB _rfuzz_seeds ${CMAKE_CURRENT_LIST_DIR}/receive_fuzz_seeds/*)
  list(JOIN _rfuzz_seeds "," _rfuzz_seed_list)
  add_test(NAME remote_receive_fuzz
    COMMAND ${CMAKE_CURRENT_BINARY_DIR}/remote_receive_fuzz
            -seed=1 -runs=20000 -max_len=4096 -rss_limit_mb=2048
            -seed_inputs=${_rfuzz_seed_list})
  set_tests_properties(remote_receive_fuzz PROPERTIES
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
endif()

# A compromised server for the end-to-end tests of what a client lets its
# server do.
add_executable(hostile_server ${CMAKE_CURRENT_LIST_DIR}/hostile_server.cpp)
target_link_libraries(hostile_server PRIVATE parivo)
target_include_directories(hostile_server PRIVATE ${CMAKE_CURRENT_LIST_DIR})
parivo_test_needs(e2e_peer_trust_test DEPENDS hostile_server
  DEFINITIONS HOSTILE_SERVER="$<TARGET_FILE:hostile_server>"
  INCLUDES ${CMAKE_CURRENT_LIST_DIR})
