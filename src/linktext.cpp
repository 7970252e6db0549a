// The text program's link step: every module initialized, then the driver
// with the text interface.
#include <exception>

#include "lwt/lwt_unix.h"
#include "main.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "startup.h"
#include "system/system.h"
#include "uicommon.h"

namespace {

// Stands in for the text interface until it is linked in (Uitext::Body
// replaces all of this namespace): the anonymous arguments are accepted,
// so that the driver's pre-pass sees roots and profile names as the real
// program does, and a run says that it cannot synchronize yet.
void initPlaceholder() {
  Prefs::createStringList({.name = "rest", .doc = "*roots or profile name"});
}

Uicommon::UI placeholderBody() {
  return {[](Uicommon::interface i) {
            if (i == Uicommon::interface::Graphic)
              Util::msg("%s", "This Parivo binary only provides the text GUI...\n");
            try {
              Prefs::parseCmdLine(Uicommon::usageText());
            } catch (const Util::Fatal&) {
              Util::msg("%s\n", Uicommon::exn2string(std::current_exception()));
              throw Util::ExitRequest{Uicommon::exitFatal};
            }
            Util::msg("%s\n", "parivo-text: synchronization is not implemented yet");
            throw Util::ExitRequest{Uicommon::exitSkipped};
          },
          Uicommon::interface::Text};
}

}  // namespace

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  int code = Uicommon::exitFatal;
  try {
    // The program's logic runs on the large stack the cooperative threads
    // need (see docs/ARCHITECTURE.md).
    Lwt_unix::runOnLogicStack([&] {
      Startup::initAll();
      initPlaceholder();
      // The process ends inside: the driver or the interface asks for the
      // exit status with Util::ExitRequest.
      Main::Body(placeholderBody());
    });
  } catch (const Util::ExitRequest& e) {
    code = e.code;
  } catch (...) {
    Util::msg("Uncaught exception %s\n", Util::printException(std::current_exception()));
    code = Uicommon::exitFatal;
  }
  return code;
}
