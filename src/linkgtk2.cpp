// The graphical build's entry point: every module initialized, the server
// modes, then the window (or the text interface where there is no display).
#include <exception>

#include "lwt/lwt_unix.h"
#include "main.h"
#include "remote.h"
#include "pbase/util.h"
#include "system/system.h"
#include "uigtk2.h"

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  int code = 1;
  try {
    // The program's logic, GTK included, runs on the large stack the
    // cooperative threads need (see docs/ARCHITECTURE.md).
    Lwt_unix::runOnLogicStack([&] {
      Uigtk2::initProgram();
      // The process ends inside: the driver or the interface asks for the
      // exit status with Util::ExitRequest.
      // However the body ends, the remote shells are reaped on the way out.
      struct EndShells {
        ~EndShells() { Remote::endShellConnections(); }
      } endShells;
      Main::Body(Uigtk2::Body());
    });
  } catch (const Util::ExitRequest& e) {
    code = e.code;
  } catch (...) {
    Util::msg("Uncaught exception %s\n", Util::printException(std::current_exception()));
    code = 3;
  }
  return code;
}
