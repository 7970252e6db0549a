# The source side of a delta transfer as a separate process, for the test
# that runs a transfer over a pipe.
add_executable(transfer_peer ${CMAKE_CURRENT_LIST_DIR}/transfer_peer.cpp)
target_link_libraries(transfer_peer PRIVATE parivo)
parivo_test_needs(transfer_test DEPENDS transfer_peer
  DEFINITIONS TRANSFER_PEER="$<TARGET_FILE:transfer_peer>")

# The token decoders' libFuzzer target, built with clang next to the GCC
# build (with the layers below the core, which the decoders reach through
# tracing, failures and threads), and a bounded run of it in the suite.
find_program(PARIVO_CLANGXX NAMES clang++-14 clang++)
if(PARIVO_CLANGXX AND PARIVO_SANITIZE AND NOT WIN32)
  # Clang 14 cannot emit the function-type checks of coroutine frames next
  # to the fuzzer's instrumentation ("Cannot represent a difference across
  # sections"); that one check is left out.
  set(_tf_flags -std=c++20 -O1 -g -fno-omit-frame-pointer
      -fsanitize=address,undefined,float-cast-overflow -fno-sanitize=function
      -fno-sanitize-recover=undefined,float-cast-overflow)
  set(_tf_dir ${CMAKE_CURRENT_BINARY_DIR}/transfer_fuzz.dir)
  set(_tf_objects "")
  foreach(src ${PARIVO_SYSTEM_SOURCES} ${PARIVO_BASE_SOURCES} ${PARIVO_LWT_SOURCES}
              ${CMAKE_SOURCE_DIR}/src/checksum.cpp ${CMAKE_SOURCE_DIR}/src/transfer.cpp
              ${CMAKE_CURRENT_LIST_DIR}/transfer_fuzz.cpp)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" name ${rel})
    set(obj ${_tf_dir}/${name}.o)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_tf_dir}
      COMMAND ${PARIVO_CLANGXX} ${_tf_flags} -fsanitize=fuzzer-no-link
              -iquote ${CMAKE_SOURCE_DIR}/src -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "Building fuzz object ${name}.o"
      VERBATIM)
    list(APPEND _tf_objects ${obj})
  endforeach()
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/transfer_fuzz
    COMMAND ${PARIVO_CLANGXX} ${_tf_flags} -fsanitize=fuzzer ${_tf_objects} -lcrypto -lpthread
            -o ${CMAKE_CURRENT_BINARY_DIR}/transfer_fuzz
    DEPENDS ${_tf_objects}
    COMMENT "Linking transfer_fuzz"
    VERBATIM)
  add_custom_target(transfer_fuzz_build ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/transfer_fuzz)
  file(GLOB _tf_seeds ${CMAKE_CURRENT_LIST_DIR}/transfer_fuzz_seeds/*)
  list(JOIN _tf_seeds "," _tf_seed_list)
  add_test(NAME transfer_fuzz
    COMMAND ${CMAKE_CURRENT_BINARY_DIR}/transfer_fuzz
            -seed=1 -runs=50000 -max_len=4096 -rss_limit_mb=2048
            -seed_inputs=${_tf_seed_list})
endif()

# A program that asks questions on its terminal, for the terminal relay.
add_executable(terminal_prompter ${CMAKE_CURRENT_LIST_DIR}/terminal_prompter.cpp)
target_link_libraries(terminal_prompter PRIVATE Threads::Threads)
parivo_test_needs(terminal_test DEPENDS terminal_prompter
  DEFINITIONS TERMINAL_PROMPTER="$<TARGET_FILE:terminal_prompter>")
# The text interface's prompt in a program of its own, answered through a
# pipe and through a real terminal.
add_executable(uitext_peer ${CMAKE_CURRENT_LIST_DIR}/uitext_peer.cpp)
target_link_libraries(uitext_peer PRIVATE parivo)
foreach(t uitext_test uitext_tty_test)
  parivo_test_needs(${t} DEPENDS uitext_peer
    DEFINITIONS UITEXT_PEER="$<TARGET_FILE:uitext_peer>")
endforeach()
