# A program that declares preferences of every kind; the command-line and
# dump tests run it as a child process.
add_executable(pbase_prefs_testprog ${CMAKE_CURRENT_LIST_DIR}/prefs_testprog.cpp)
target_link_libraries(pbase_prefs_testprog PRIVATE parivo)
parivo_test_needs(pbase_prefs_cmdline_test DEPENDS pbase_prefs_testprog
  DEFINITIONS PREFS_TESTPROG="$<TARGET_FILE:pbase_prefs_testprog>")

# The reader's libFuzzer target, built with clang next to the GCC build, and a
# bounded run of it in the suite. Skipped where clang is not installed.
find_program(PARIVO_CLANGXX NAMES clang++)
if(PARIVO_CLANGXX AND PARIVO_SANITIZE AND NOT WIN32)
  set(_fuzz_flags -std=c++20 -O1 -g -fno-omit-frame-pointer
      -fsanitize=address,undefined,float-cast-overflow
      -fno-sanitize-recover=undefined,float-cast-overflow)
  set(_fuzz_sources
    tests/pbase/marshal_fuzz.cpp
    src/pbase/marshal.cpp
    src/bytearray.cpp
    src/system/channel.cpp
    src/system/posix/channel_posix.cpp
    src/system/failure.cpp
    src/system/posix/failure_posix.cpp)
  set(_fuzz_dir ${CMAKE_CURRENT_BINARY_DIR}/marshal_fuzz.dir)
  set(_fuzz_objects "")
  foreach(src ${_fuzz_sources})
    get_filename_component(name ${src} NAME_WE)
    set(obj ${_fuzz_dir}/${name}.o)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_fuzz_dir}
      COMMAND ${PARIVO_CLANGXX} ${_fuzz_flags} -fsanitize=fuzzer-no-link
              -iquote ${CMAKE_SOURCE_DIR}/src -MD -MF ${obj}.d
              -c ${CMAKE_SOURCE_DIR}/${src} -o ${obj}
      DEPENDS ${CMAKE_SOURCE_DIR}/${src}
      DEPFILE ${obj}.d
      COMMENT "Building fuzz object ${name}.o"
      VERBATIM)
    list(APPEND _fuzz_objects ${obj})
  endforeach()
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/pbase_marshal_fuzz
    COMMAND ${PARIVO_CLANGXX} ${_fuzz_flags} -fsanitize=fuzzer ${_fuzz_objects}
            -o ${CMAKE_CURRENT_BINARY_DIR}/pbase_marshal_fuzz
    DEPENDS ${_fuzz_objects}
    COMMENT "Linking pbase_marshal_fuzz"
    VERBATIM)
  add_custom_target(pbase_marshal_fuzz_build ALL
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/pbase_marshal_fuzz)
  # A fixed seed and a fixed number of runs, starting from valid encodings
  # of each shape (read, never written to): the same inputs every time.
  file(GLOB _fuzz_seeds ${CMAKE_CURRENT_SOURCE_DIR}/pbase/marshal_fuzz_seeds/*)
  list(JOIN _fuzz_seeds "," _fuzz_seed_list)
  add_test(NAME pbase_marshal_fuzz
    COMMAND ${CMAKE_CURRENT_BINARY_DIR}/pbase_marshal_fuzz
            -seed=1 -runs=150000 -max_len=2048 -rss_limit_mb=2048
            -seed_inputs=${_fuzz_seed_list})
endif()
