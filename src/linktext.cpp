// The text build's entry point.
#include <exception>

#include "lwt/lwt_unix.h"
#include "main.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "projectinfo.h"
#include "startup.h"
#include "system/system.h"
#include "uitext.h"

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
    // The program's logic runs on the large stack the cooperative threads
    // need (see docs/ARCHITECTURE.md).
    Lwt_unix::runOnLogicStack([&] {
      Startup::initAll();
      // Usage errors and -help end the run here, with status 2; a server
      // mode ends it when its serving is done.
      Main::serveIfAsked(Prefs::scanCmdLine(usageText()));
      Uitext::Body().start(Uitext::Body().defaultUi);
      code = 0;
    });
  } catch (const Util::ExitRequest& e) {
    code = e.code;
  } catch (...) {
    Util::msg("Uncaught exception %s\n", Util::printException(std::current_exception()));
    code = 3;
  }
  return code;
}
