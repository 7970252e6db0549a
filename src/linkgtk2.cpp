// The graphical build's entry point: every module initialized, the server
// modes, then the window (or the text interface where there is no display).
#include <exception>

#include "gui/startup_gui.h"
#include "gui/uigtk2.h"
#include "lwt/lwt_unix.h"
#include "main.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "projectinfo.h"
#include "system/system.h"
#include "uicommon.h"

namespace {

std::string usageText() {
  const std::string& n = ProjectInfo::myName();
  return "Usage: " + n + " [options]\n" + "    or " + n + " root1 root2 [options]\n" + "    or " +
         n + " profilename [options]\n";
}

}  // namespace

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  int code = 1;
  try {
    // The program's logic, GTK included, runs on the large stack the
    // cooperative threads need (see docs/ARCHITECTURE.md).
    Lwt_unix::runOnLogicStack([&] {
      Startup_gui::initAll();
      Main::serveIfAsked(Prefs::scanCmdLine(usageText()));
      // Until the driver chooses the interface from `ui`, the window's own
      // default is started.
      Uigtk2::Body().start(Uicommon::interface::Graphic);
    });
  } catch (const Util::ExitRequest& e) {
    code = e.code;
  } catch (...) {
    Util::msg("Uncaught exception %s\n", Util::printException(std::current_exception()));
    code = 3;
  }
  return code;
}
