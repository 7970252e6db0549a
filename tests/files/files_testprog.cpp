// The server of the propagation tests: the program's own socket server,
// knowing also the test commands that set and read a root's archive.
//
//   files_testprog PORT
//
// FILES_TESTPROG_KILL_AT names a point of the two-step rename at which the
// process dies at once, as a crash would end it there: "log" (the commit
// log written, nothing moved), "aside" (the old content moved aside) or
// "moved" (the new content in place, the log not yet removed).
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "fault_ops.h"
#include "files.h"
#include "files_support.h"
#include "os.h"
#include "pbase/util.h"
#include "remote.h"
#include "startup.h"
#include "system/system.h"

namespace {

std::string env(const std::string& n) {
  try {
    return System::getenv(n);
  } catch (const Failure::NotFound&) {
    return "";
  }
}

}  // namespace

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  Startup::initAll();
  if (argc != 2) {
    std::cerr << "usage: files_testprog PORT\n";
    return 2;
  }
  FilesTest::registerCommands();
  Util::supplyFileInParivoDirFn([](const std::string& name) { return Os::fileInParivoDir(name); });
  Util::setWarnPrinter([](const std::string& w) { Util::msg("%s", w); });

  std::string killAt = env("FILES_TESTPROG_KILL_AT");
  std::optional<TestSupport::ReplicaFaultScope> replica;
  std::optional<TestSupport::OpsFaultScope> own;
  if (!killAt.empty()) {
    replica.emplace();
    own.emplace();
    // The renames of replica paths: the first moves the old content aside,
    // the second puts the new one in place.
    auto asideDone = std::make_shared<bool>(false);
    replica->ops().onCall("rename", [killAt, asideDone](int, const std::string& from) {
      bool fromTemp = from.find("/.parivo.") != std::string::npos;
      if (!fromTemp) {
        if (killAt == "log") std::_Exit(9);
        *asideDone = true;
      } else if (*asideDone && killAt == "aside") {
        std::_Exit(9);
      }
    });
    own->ops().onCall("unlink", [killAt](int, const std::string& path) {
      if (killAt == "moved" && path.find("DANGER.README") != std::string::npos) std::_Exit(9);
    });
  }
  try {
    Os::createParivoDir();
    Remote::waitOnPort(std::nullopt, argv[1]);
  } catch (const Util::Fatal& e) {
    std::cerr << "files_testprog: " << e.message() << "\n";
    return 1;
  }
  return 0;
}
