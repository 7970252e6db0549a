// Test entry: the program's initializers run first, as in the programs.
#include <gtest/gtest.h>

#include "startup.h"
#include "system/system.h"

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  Startup::initAll();
  return RUN_ALL_TESTS();
}
