// Test entry: the program's initializers run first, as in the programs.
#include <gtest/gtest.h>

#include "startup.h"
#include "system/system.h"

// The undefined-behaviour checker's options: here rather than in the tests'
// environment, which CTest's test discovery cuts at the first semicolon.
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  Startup::initAll();
  return RUN_ALL_TESTS();
}
