// Test-only root commands that set and read a root's in-memory archive,
// registered alike by the test and by its server program: what loading
// and commit do in a run, without either.
#pragma once

#include "lwt/lwt.h"
#include "remote.h"
#include "update.h"

namespace PropagateTest {

struct Cmds {
  Remote::rootCmdClient<Update::archive, void> set;
  Remote::rootCmdClient<std::monostate, Update::archive> get;
};

inline const Cmds& cmds() {
  static const Cmds c{
      Remote::registerRootCmd<Update::archive, void>(
          "testSetArchive",
          [](Fspath::t fspath, Update::archive a) -> Lwt::thread<void> {
            Update::setArchiveLocal(Update::thisRootsGlobalName(fspath), std::move(a));
            co_return;
          }),
      Remote::registerRootCmd<std::monostate, Update::archive>(
          "testGetArchive", [](Fspath::t fspath, std::monostate) -> Lwt::thread<Update::archive> {
            co_return Update::getArchive(Update::thisRootsGlobalName(fspath));
          })};
  return c;
}

}  // namespace PropagateTest
