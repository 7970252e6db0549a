// The text build's entry point.
#include <exception>

#include "pbase/util.h"
#include "startup.h"
#include "system/channel.h"
#include "system/system.h"

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  try {
    Startup::initAll();
    Util::msg("%s\n", "parivo-text: synchronization is not implemented yet");
    return 1;
  } catch (...) {
    Util::msg("Uncaught exception %s\n", Util::printException(std::current_exception()));
    return 3;
  }
}
