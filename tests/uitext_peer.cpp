// A program that asks the text interface's prompt again and again, for the
// tests that answer it through a pipe or a real terminal.
#include <exception>

#include "lwt/lwt_unix.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "startup.h"
#include "system/failure.h"
#include "system/system.h"
#include "uicommon.h"
#include "uitext.h"

// Asks one question in a loop through the text interface and prints a line for each answer, so
// that whoever drives its input can check the output and exit code. Startup and preference parsing
// come first, then the run-end callbacks and terminal setup, then the loop. Quitting gives exit
// code 0, an interrupt or the end of input gives 3, and an exit request gives its own code.
int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  int code = 1;
  try {
    Lwt_unix::runOnLogicStack([&] {
      Startup::initAll();
      Prefs::parseCmdLine("Usage: uitext_peer [options]\n");
      Uicommon::RunGuard guard;
      Uicommon::atRunEnd([] { Uitext::restoreTerminal(); });
      Uicommon::atRunEnd([] { Uitext::alwaysDisplay("cleanups ran\n"); });
      Uitext::setupTerminal();
      Uitext::alwaysDisplay(Uitext::singleKeyMode() ? "mode: single-key\n" : "mode: line\n");
      try {
        for (;;) {
          Uitext::display("Question ");
          // The comma operator prints first and then yields true, which asks again; p and b share
          // an entry, so b also prints "chose p".
          bool more = Uitext::selectAction<bool>(
              std::nullopt,
              {{{"", "f"}, "follow", [] { return Uitext::alwaysDisplay("\nchose f\n"), true; }},
               {{"y"}, "yes", [] { return Uitext::alwaysDisplay("\nchose y\n"), true; }},
               {{"p", "b"}, "back", [] { return Uitext::alwaysDisplay("\nchose p\n"), true; }},
               {{" "}, "space", [] { return Uitext::alwaysDisplay("\nchose space\n"), true; }},
               {{"q"}, "quit", [] { return false; }}},
              [] { Uitext::display("Question "); });
          if (!more) break;
        }
        Uitext::alwaysDisplay("\nbye\n");
        code = 0;
      } catch (const Failure::Interrupted&) {
        // Restored before the message is written; the run-end callback calls this too, so it must
        // tolerate repetition.
        Uitext::restoreTerminal();
        Uitext::alwaysDisplay("\nTerminated!\n");
        code = 3;
      } catch (const Util::Fatal&) {
        // The end of input: nobody left to answer.
        Uitext::alwaysDisplay("\nend of input\n");
        code = 3;
      }
    });
  } catch (const Util::ExitRequest& e) {
    // Replaces whatever code held, including the initial 1.
    code = e.code;
  } catch (...) {
    Util::msg("Uncaught exception %s\n", Util::printException(std::current_exception()));
    code = 3;
  }
  return code;
}
