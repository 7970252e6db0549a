// The text program's link step: every module initialized, then the driver
// with the text interface.
#include <exception>

#include "lwt/lwt_unix.h"
#include "main.h"
#include "remote.h"
#include "pbase/util.h"
#include "startup.h"
#include "system/system.h"
#include "uicommon.h"
#include "uitext.h"

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  int code = Uicommon::exitFatal;
  try {
    // The program's logic runs on the large stack the cooperative threads
    // need (see docs/ARCHITECTURE.md).
    Lwt_unix::runOnLogicStack([&] {
      Startup::initAll();
      // The process ends inside: the driver or the interface asks for the
      // exit status with Util::ExitRequest.
      // However the body ends, the remote shells are reaped on the way out.
      struct EndShells {
        ~EndShells() { Remote::endShellConnections(); }
      } endShells;
      Main::Body(Uitext::Body());
    });
  } catch (const Util::ExitRequest& e) {
    code = e.code;
  } catch (...) {
    Util::msg("Uncaught exception %s\n", Util::printException(std::current_exception()));
    code = Uicommon::exitFatal;
  }
  return code;
}
