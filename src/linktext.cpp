// The text build's entry point.
#include <exception>

#include "lwt/lwt_unix.h"
#include "pbase/util.h"
#include "startup.h"
#include "system/system.h"

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  int code = 1;
  try {
    // The program's logic runs on the large stack the cooperative threads
    // need (see docs/ARCHITECTURE.md).
    Lwt_unix::runOnLogicStack([&] {
      Startup::initAll();
      Util::msg("%s\n", "parivo-text: synchronization is not implemented yet");
      code = 1;
    });
  } catch (...) {
    Util::msg("Uncaught exception %s\n", Util::printException(std::current_exception()));
    code = 3;
  }
  return code;
}
