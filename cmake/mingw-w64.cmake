# Cross-build for 64-bit Windows with Debian's mingw-w64 (POSIX threads
# flavour, so std::thread and std::mutex work). Everything is linked
# statically: the executables run on a bare Windows or under Wine without
# the toolchain's DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PARIVO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PARIVO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PARIVO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${PARIVO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PARIVO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The main thread gets the 8 MiB stack it has on Linux (Windows' default is
# 1 MiB); the program's logic runs on a stack of its own anyway.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--stack,8388608")

# The test programs run under Wine: the build sets CMAKE_CROSSCOMPILING_EMULATOR
# (see the top CMakeLists.txt and scripts/wine-run.sh).
