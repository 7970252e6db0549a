// A server for the protocol tests: connects to the port given and serves the
// test commands until the client goes.
#include <cstdlib>
#include <iostream>
#include <string>

#include "lwt/lwt_unix.h"
#include "remote.h"
#include "remote_test_support.h"
#include "startup.h"
#include "system/system.h"

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  Startup::initAll();
  if (argc != 2) {
    std::cerr << "usage: remote_testprog PORT\n";
    return 2;
  }
  RemoteTest::cmds();
  RemoteTest::quitCmd();
  auto d = RemoteTest::connectTo(std::atoi(argv[1]));
  auto c = Remote::makeConnection(true, d, d);
  try {
    Lwt_unix::run(RemoteTest::serve(c));
  } catch (const Util::Fatal& e) {
    if (e.message() == "Lost connection with the server") return 0;
    std::cerr << "remote_testprog: " << e.message() << "\n";
    return 1;
  }
  return 0;
}
