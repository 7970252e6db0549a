// Helpers of the propagation tests: what a finished synchronization would
// have recorded of a replica, the update items detection would report, and
// two test commands that put an archive into the memory of a root's host
// and read it back (both the test and its server process register them).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "fileinfo.h"
#include "fspath.h"
#include "lwt/lwt.h"
#include "name.h"
#include "os.h"
#include "path.h"
#include "remote.h"
#include "system/failure.h"
#include "update.h"

namespace FilesTest {

inline Path::local p(const std::string& s) {
  return Path::forceLocal(Path::fromString(s));
}
inline Path::t g(const std::string& s) {
  return Path::fromString(s);
}

// What a synchronization records of the replica's path as it is on disk.
inline Update::archive archiveOf(const Fspath::t& root, const Path::local& path) {
  Fileinfo::t info = Fileinfo::get(false, root, path);
  switch (info.kind) {
    case Fileinfo::typ::FILE:
      return Update::ArchiveFile{info.props, Os::fingerprint(root, path, info),
                                 Fileinfo::stamp(info), Fileinfo::ressStamp(info)};
    case Fileinfo::typ::SYMLINK:
      return Update::ArchiveSymlink{Os::readLink(root, path)};
    case Fileinfo::typ::DIRECTORY: {
      std::vector<Name::t> names = Os::childrenOf(root, path);
      std::sort(names.begin(), names.end(),
                [](const Name::t& a, const Name::t& b) { return Name::compare(a, b) < 0; });
      std::vector<Update::NameMapEntry> children;
      for (const Name::t& n : names)
        children.push_back({n, Update::ArchiveValue(archiveOf(root, Path::child(path, n)))});
      return Update::ArchiveDir{info.props, Update::NameMap::ofSorted(std::move(children))};
    }
    case Fileinfo::typ::ABSENT:
      break;
  }
  return Update::NoArchive{};
}

inline const Update::archive& entryAt(const Update::archive& a, const Path::t& path) {
  static const Update::archive none = Update::NoArchive{};
  const Update::archive* e = &a;
  for (const Name::t& n : Path::toNames(path)) {
    const auto* d = std::get_if<Update::ArchiveDir>(e);
    if (!d) return none;
    const Update::NameMapEntry* c = d->children.findi(n);
    if (!c) return none;
    e = &c->value.a;
  }
  return *e;
}

// The item detection reports for the path, against the archived state.
inline Common::updateItem scan(const Update::archive& archived, const Fspath::t& root,
                               const Path::local& path) {
  Update::scanInfo settings;
  settings.fastCheck = false;
  return Update::buildUpdateRec(entryAt(archived, Path::makeGlobal(path)), root, path, settings)
      .second;
}

inline const Remote::rootCmdClient<Update::archive, void>& setArchiveCmd() {
  static const auto cmd = Remote::registerRootCmd<Update::archive, void>(
      "filesTestSetArchive", [](Fspath::t root, Update::archive a) -> Lwt::thread<void> {
        Update::setArchiveLocal(Update::thisRootsGlobalName(root), std::move(a));
        return Lwt::return_unit();
      });
  return cmd;
}

inline const Remote::rootCmdClient<std::monostate, Update::archive>& getArchiveCmd() {
  static const auto cmd = Remote::registerRootCmd<std::monostate, Update::archive>(
      "filesTestGetArchive", [](Fspath::t root, std::monostate) -> Lwt::thread<Update::archive> {
        try {
          return Lwt::return_(
              Update::archive(Update::getArchive(Update::thisRootsGlobalName(root))));
        } catch (const Failure::NotFound&) {
          return Lwt::return_(Update::archive(Update::NoArchive{}));
        }
      });
  return cmd;
}

inline void registerCommands() {
  setArchiveCmd();
  getArchiveCmd();
}

}  // namespace FilesTest
