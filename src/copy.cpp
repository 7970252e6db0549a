#include "copy.h"

#include "pbase/util.h"

namespace Copy {

namespace {

struct State {
  Prefs::pref<bool> rsync;
  Lwt_util::region transferRegion = Lwt_util::make_region(440);
  Lwt_util::region rsyncRegion = Lwt_util::make_region(40960);
  markPossiblyUpdatedFn markPossiblyUpdated;
};

State& st() {
  static State* s = new State();  // lives as long as the process
  return *s;
}

[[noreturn]] void notYet(const char* what) {
  throw Util::Fatal(std::string(what) + ": not available yet");
}

}  // namespace

Lwt::thread<Fileinfo::t> file(Common::root, Path::local, Common::root, Fspath::t, Path::local,
                              Path::local, Files::copyMode, Props::t, Os::fullfingerprint,
                              std::optional<Fileinfo::fileStamp>, Osx::ressStamp,
                              Putil::ItemId::t) {
  notYet("Copy::file");
}

void localFile(const Fspath::t&, const Path::local&, const Fspath::t&, const Path::local&,
               const Path::local&, const Files::copyMode&, const Props::t&, std::int64_t,
               std::optional<Putil::ItemId::t>) {
  notYet("Copy::localFile");
}

void recursively(const Fspath::t&, const Path::local&, const Fspath::t&, const Path::local&) {
  notYet("Copy::recursively");
}

std::pair<Fileinfo::t, bool> fileIsTransferred(const Fspath::t&, const Path::local&,
                                               const Props::t&, const Os::fullfingerprint&,
                                               const Osx::ressStamp&) {
  notYet("Copy::fileIsTransferred");
}

Lwt::thread<std::optional<std::int64_t>> validFilePrefix(Remote::connection, Fspath::t,
                                                         Path::local, Fspath::t, Path::local,
                                                         Fileinfo::t, Props::t) {
  notYet("Copy::validFilePrefix");
}

std::vector<Fingerprint::t> fingerprintPrefix(const Fspath::t&, const Path::local&, std::int64_t,
                                              std::int64_t, std::vector<Fingerprint::t>) {
  notYet("Copy::fingerprintPrefix");
}

Lwt::thread<transferStatus> paranoidCheck(Fspath::t, Path::local, Os::fullfingerprint) {
  notYet("Copy::paranoidCheck");
}

Lwt::thread<void> checkForChangesToSource(Common::root, Path::local, Props::t,
                                          Os::fullfingerprint, std::optional<Fileinfo::fileStamp>,
                                          Osx::ressStamp, std::optional<Os::fullfingerprint>,
                                          bool) {
  notYet("Copy::checkForChangesToSource");
}

void checkForChangesToSourceLocal(const Fspath::t&, const Path::local&, const Props::t&,
                                  const Os::fullfingerprint&,
                                  const std::optional<Fileinfo::fileStamp>&, const Osx::ressStamp&,
                                  const std::optional<Os::fullfingerprint>&, bool) {
  notYet("Copy::checkForChangesToSourceLocal");
}

void saveTempFileLocal(const Fspath::t&, const Path::local&, const Path::local&,
                       const std::string&) {
  notYet("Copy::saveTempFileLocal");
}

void setMarkPossiblyUpdated(markPossiblyUpdatedFn f) {
  st().markPossiblyUpdated = std::move(f);
}

Lwt::thread<void> makeDurable(std::vector<Common::root>) {
  notYet("Copy::makeDurable");
}

void makeDurableLocal(const Fspath::t&) {
  notYet("Copy::makeDurableLocal");
}

const Prefs::pref<bool>& rsync() {
  return st().rsync;
}
Lwt_util::region& transferRegion() {
  return st().transferRegion;
}
Lwt_util::region& rsyncRegion() {
  return st().rsyncRegion;
}

long bufferSize(std::int64_t n) {
  std::int64_t k = n <= 0 ? 0 : (n - 1) / 1024 + 1;
  return 8 + static_cast<long>(k < 64 ? k : 64);
}

void init() {
  State& s = st();
  if (s.rsync) return;
  s.rsync = Prefs::createBool(
      {.name = "rsync",
       .dflt = true,
       .doc = "!activate the rsync transfer mode",
       .fulldoc = "Parivo uses the 'rsync algorithm' for 'diffs-only' transfer of updates to "
                  "large files. Setting this flag to false makes Parivo use whole-file "
                  "transfers instead. Under normal circumstances, there is no reason to do "
                  "this, but if you are having trouble with repeated 'rsync failure' errors, "
                  "setting it to false should permit you to synchronize the offending files."});
}

}  // namespace Copy
