// The text program's server modes with the archive test commands added,
// for the tests that run the archive's root commands against a server
// process.
#include "lwt/lwt_unix.h"
#include "main.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "propagate_support.h"
#include "startup.h"
#include "system/system.h"

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  int code = 1;
  try {
    Lwt_unix::runOnLogicStack([&] {
      Startup::initAll();
      PropagateTest::cmds();
      Main::prePass();
      code = 2;
    });
  } catch (const Util::ExitRequest& e) {
    code = e.code;
  }
  return code;
}
