/*
 * Builds the record of a path (kind, inode number, properties, resource fork information) and
 * decides by comparing two records whether a file is unchanged. Lookups by path, through an open
 * directory or from a stat already made meet in recordOf, which applies the rules for symbolic
 * links; getOwn builds its simpler record itself. Preferences and hooks sit in one shared state
 * that the parameterless init() must create first, and init(bool) then settles whether links are
 * allowed. System errors during lookups reach callers as Util::Transient.
 */
#include "fileinfo.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "fs.h"
#include "pbase/util.h"
#include "system/failure.h"
#include "system/system.h"

namespace Fileinfo {

namespace {

// linksAux is the plain yes or no worked out from links, and the one recordOf consults.
// followLinkHook may be empty; pause never is once init() has run.
struct State {
  Prefs::pref<Prefs::boolWithDefault> links;
  Prefs::pref<bool> linksAux, ignoreinodenumbers;
  std::function<void()> pause;
  std::function<void(const Path::local&)> followLinkHook;
};
// Null until init(); never freed here, so the preference references handed out below stay valid.
State* gState = nullptr;
State& st() {
  PV_ASSERT(gState != nullptr);
  return *gState;
}

// Enotdir counts too: looking up a/b where a is a plain file fails that way, and b is just as
// absent.
bool isMissing(const Failure::SyscallError& e) {
  auto k = e.error().kind;
  return k == Failure::ErrorKind::Enoent || k == Failure::ErrorKind::Enotdir;
}

// Keeps the low 30 bits, so the result is a non-negative int. Inode numbers that differ only above
// them look equal: 0x40000005 becomes 5.
int lowInode(std::uint64_t ino) {
  return static_cast<int>(ino & 0x3FFFFFFFu);
}

}  // namespace

const Prefs::pref<Prefs::boolWithDefault>& links() {
  return st().links;
}
const Prefs::pref<bool>& linksAux() {
  return st().linksAux;
}
const Prefs::pref<bool>& ignoreInodeNumbers() {
  return st().ignoreinodenumbers;
}

std::string type2string(typ k) {
  switch (k) {
    case typ::ABSENT:
      return "nonexistent";
    case typ::FILE:
      return "file";
    case typ::DIRECTORY:
      return "dir";
    case typ::SYMLINK:
      return "symlink";
  }
  return "nonexistent";
}

// An explicit true or false wins over the hosts: links=true stays true even with a native Windows
// host. Only "default" looks at the argument.
void init(bool someHostIsWindowsWithoutCygwin) {
  bool v = true;
  switch (Prefs::read(st().links)) {
    case Prefs::boolWithDefault::True:
      v = true;
      break;
    case Prefs::boolWithDefault::False:
      v = false;
      break;
    case Prefs::boolWithDefault::Default:
      v = !someHostIsWindowsWithoutCygwin;
      break;
  }
  Prefs::set(st().linksAux, v);
}

namespace {

// The record of the stat s of fspath/path (nothing: no entry), the
// entry's own (a link not followed); a link the scan follows is followed
// by path. The whole path is made only for messages.
t recordOf(bool scan, const Fspath::t& fspath, const Path::local& path,
           std::optional<System::Stats> found, bool* followed) {
  auto abs = [&] { return Fspath::concat(fspath, path); };
  if (!found) return {typ::ABSENT, 0, Props::dummy(), Osx::getFileInfos(fspath, path, typ::ABSENT)};
  System::Stats s = *found;
  // Outside a scan the link itself is described, even one marked to be followed. The hook runs
  // before the target is looked up, so it hears of links with missing targets too.
  if (s.kind == System::FileKind::Link && scan && Path::followLink(path)) {
    if (st().followLinkHook) st().followLinkHook(path);
    try {
      s = Fs::stat(abs());
    } catch (const Failure::SyscallError& e) {
      // A missing target is an error here, so a dangling followed link is not recorded as ABSENT.
      if (!isMissing(e)) throw;
      throw Util::Transient(Pprintf::sprintf(
          "Path %s is marked 'follow' but its target is missing", Fspath::toPrintString(abs())));
    }
    if (followed) *followed = true;
  }
  Util::debug("fileinfo+", [&] {
    Util::msg("%s: %b %f %f\n", Fspath::toDebugString(abs()), scan, s.ctime.toDouble(),
              s.mtime.toDouble());
  });
  typ kind;
  switch (s.kind) {
    case System::FileKind::Regular:
      kind = typ::FILE;
      break;
    case System::FileKind::Directory:
      kind = typ::DIRECTORY;
      break;
    case System::FileKind::Link:
      // A followed link has its target's kind by now, so only unfollowed links get here. Outside a
      // scan they are accepted whatever the preference says.
      if (scan && !Prefs::read(st().linksAux))
        throw Util::Transient(
            Pprintf::sprintf("path %s is a symbolic link", Fspath::toPrintString(abs())));
      kind = typ::SYMLINK;
      break;
    default:
      throw Util::Transient("path " + Fspath::toPrintString(abs()) + " has unknown file type");
  }
  Osx::info osx = Osx::getFileInfos(fspath, path, kind);
  return {kind, lowInode(s.ino), Props::get(s, osx), osx};
}

}  // namespace

t get(bool scan, const Fspath::t& fspath, const Path::local& path) {
  return getAt(scan, fspath, path, nullptr, "");
}

// With dir, the entry is looked up as name in that open directory, while fspath and path still
// serve the resource fork lookup, the follow rule and the messages; both must therefore denote the
// same entry.
t getAt(bool scan, const Fspath::t& fspath, const Path::local& path, const System::DirAt* dir,
        const std::string& name, bool* followed) {
  if (followed) *followed = false;
  static const std::string kOp = "querying file information";  // asked of every entry
  return Util::convertUnixErrorsToTransient(kOp, [&]() -> t {
    std::optional<System::Stats> found = dir ? Fs::lstatIfExistsAt(*dir, name)
                                             : Fs::lstatIfExists(Fspath::concat(fspath, path));
    return recordOf(scan, fspath, path, found, followed);
  });
}

std::optional<t> set(const Fspath::t& fspath, const Path::local& path, const action& a,
                     const Props::t& props) {
  Props::t p;
  Props::setKind kind = Props::setKind::Set;
  if (auto* d = std::get_if<SetDefault>(&a)) {
    p = Props::override(d->props, props);
  } else if (auto* c = std::get_if<SetCopy>(&a)) {
    p = Props::override(get(false, fspath, c->otherPath).props, props);
  } else {
    const auto& u = std::get<SetUpdate>(a);
    p = Props::override(get(false, fspath, path).props, Props::diff(u.old, props));
    kind = Props::setKind::Update;
  }
  Props::set(fspath, path, kind, p);
  Fspath::t abs = Fspath::concat(fspath, path);
  // Read back after setting, so that the check and the returned record rest on what the file
  // system really stored.
  System::Stats s = Util::convertUnixErrorsToTransient("checking file information",
                                                       [&] { return Fs::lstat(abs); });
  Props::check(fspath, path, s, p);
  // Directories and links have their properties set and checked as well, but yield no record.
  if (s.kind != System::FileKind::Regular) return std::nullopt;
  return recordOf(false, fspath, path, s, nullptr);
}

// The constant 0.0 makes stamps compare equal, which leaves the decision in unchangedFrom to the
// modification time. With inode numbers, a file replaced by another with the same time is still
// noticed, provided the low 30 bits differ.
fileStamp stamp(const t& info) {
  if (Prefs::read(st().ignoreinodenumbers)) return CtimeStamp{0.0};
  if (Fs::hasInodeNumbers()) return InodeStamp{info.inode};
  return CtimeStamp{0.0};
}

Osx::ressStamp ressStamp(const t& info) {
  return Osx::stamp(info.osxInfo);
}

// Whole seconds are compared: 12.1 and 12.9 match, 12.9 and 13.0 do not.
bool sameSecond(double mtime, double timeOfCheck) {
  return std::floor(mtime) == std::floor(timeOfCheck);
}

void pauseASecond() {
  st().pause();
}

void setPauseForTesting(std::function<void()> pause) {
  st().pause =
      pause ? std::move(pause) : [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
}

namespace {
unchangedResult unchangedFrom(const t& info, double t0, const t& info2) {
  bool dataUnchanged = Props::same_time(info.props, info2.props) && stamp(info2) == stamp(info);
  if (dataUnchanged && sameSecond(Props::time(info2.props), t0)) {
    // Written in this very second: a later write in the same second would
    // leave the time as it is, so the file cannot be trusted yet.
    pauseASecond();
    dataUnchanged = false;
  }
  // Comes after the same-second rule, so the fork check receives the corrected dataUnchanged.
  bool ress = Osx::ressUnchanged(info.osxInfo.ressInfo, info2.osxInfo.ressInfo, t0, dataUnchanged);
  return {info2, dataUnchanged, ress};
}
}  // namespace

unchangedResult unchanged(const Fspath::t& fspath, const Path::local& path, const t& info) {
  double t0 = std::floor(Util::time());
  return unchangedFrom(info, t0, get(true, fspath, path));
}

// Like unchanged, but the second stat comes from the open handle instead of a new lookup by path.
unchangedResult unchangedHeld(const Fspath::t& fspath, const Path::local& path, const t& info,
                              const System::DirAt& dir) {
  double t0 = std::floor(Util::time());
  t info2 = Util::convertUnixErrorsToTransient("querying file information", [&]() -> t {
    return recordOf(true, fspath, path, Fs::statHeld(dir), nullptr);
  });
  return unchangedFrom(info, t0, info2);
}

// The kind is set to FILE without looking at what was found, and the resource fork information is
// a default, not read from disk. A missing file gives an ABSENT record; other errors fail.
t getOwn(const System::fspath& f) {
  return Util::convertUnixErrorsToTransient("querying file information", [&]() -> t {
    try {
      System::Stats s = System::stat(f);
      return {typ::FILE, lowInode(s.ino), Props::get(s, Osx::defaultInfos(typ::FILE)),
              Osx::defaultInfos(typ::FILE)};
    } catch (const Failure::SyscallError& e) {
      if (!isMissing(e)) throw;
      return {typ::ABSENT, 0, Props::dummy(), Osx::defaultInfos(typ::ABSENT)};
    }
  });
}

void setFollowLinkHook(std::function<void(const Path::local&)> hook) {
  st().followLinkHook = std::move(hook);
}

void init() {
  // A repeated call does nothing, so the preferences are created only once.
  if (gState) return;
  gState = new State;
  State& s = *gState;
  // Goes through st(), so gState must already be set; the null function selects the real
  // one-second sleep.
  setPauseForTesting(nullptr);
  s.links = Prefs::createBoolWithDefault(
      {.name = "links",
       .doc = "!allow the synchronization of symbolic links (true/false/default)",
       .fulldoc =
           "When set to {\\tt true}, symbolic links are synchronized.  When set to {\\tt false}, "
           "a symbolic link met during update detection is reported as an error.  With "
           "{\\tt default}, links are synchronized unless one of the hosts runs Windows."});
  s.linksAux = Prefs::createBool({.name = "links-aux",
                                  .dflt = true,
                                  .doc = "*Pseudo-preference for internal use only",
                                  .fulldoc = ""});
  s.ignoreinodenumbers = Prefs::createBool(
      {.name = "ignoreinodenumbers",
       .dflt = false,
       .doc = "!ignore inode number changes when detecting updates",
       .fulldoc =
           "When set to true, the fast check of update detection does not compare inode numbers.  "
           "This is less safe and meant for file systems whose inode numbers are missing or "
           "unstable."});
  Prefs::alias(s.ignoreinodenumbers, "pretendwin");
}

}  // namespace Fileinfo
