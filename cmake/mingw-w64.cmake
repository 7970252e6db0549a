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

# Links go to LLVM's linker where it is installed: mingw's own took a minute
# or more of CPU for each statically linked program, lld a second. This
# toolchain's driver calls the linker it was built with whatever -fuse-ld
# says, so a specs file names the linker program instead (the linker plugin
# is for link-time optimisation, which the build does not use).
# The same for building the archives: mingw's archiver and its symbol index
# took minutes over the library's large objects.
find_program(PARIVO_LLVM_AR NAMES llvm-ar llvm-ar-14)
find_program(PARIVO_LLVM_RANLIB NAMES llvm-ranlib llvm-ranlib-14)
if(PARIVO_LLVM_AR AND PARIVO_LLVM_RANLIB)
  set(CMAKE_AR ${PARIVO_LLVM_AR} CACHE FILEPATH "archiver" FORCE)
  set(CMAKE_RANLIB ${PARIVO_LLVM_RANLIB} CACHE FILEPATH "archive indexer" FORCE)
endif()
find_program(PARIVO_MINGW_LLD ld.lld)
if(PARIVO_MINGW_LLD)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT
         " -specs=${CMAKE_CURRENT_LIST_DIR}/mingw-lld.specs -fno-use-linker-plugin")
endif()

# The test programs run under Wine: the build sets CMAKE_CROSSCOMPILING_EMULATOR
# (see the top CMakeLists.txt and scripts/wine-run.sh).

# A module's unit with many template instantiations has more sections than
# the COFF object format's default limit of 32767.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
