#include "uicommon.h"

#include <tuple>
#include <variant>
#include <utility>
#include <vector>

#include "case.h"
#include "clroot.h"
#include "common.h"
#include "fileinfo.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "os.h"
#include "osx.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "projectinfo.h"
#include "props.h"
#include "recon.h"
#include "system/system.h"
#include "update.h"
#include "xferhint.h"

namespace Uicommon {

// ---------------------------------------------------------------------------
// Shared texts, ignore editing, diffs and exit codes.



// ---------------------------------------------------------------------------
// Shared start-up.

namespace {

struct StartupState {
  Prefs::pref<bool> selftest, testserver, contactquietly;
  Prefs::pref<std::vector<std::string>> rest;
  Remote::rootCmdClient<std::monostate, std::tuple<bool, bool, bool>> architecture;
  bool firstLoad = true;
  std::vector<std::string> cmdLineRoots{};
  std::function<void()> testFunction{};
  std::function<void()> initBackups{}, processCommitLogs{}, unlockArchives{};
  std::vector<std::function<void()>> cleanups{};
};

StartupState*& startupPtr() {
  static StartupState* s = nullptr;
  return s;
}
StartupState& st() {
  PV_ASSERT(startupPtr() != nullptr);
  return *startupPtr();
}

// The option parser's usage text; the same text the driver gives it.
std::string startupUsageText() {
  const std::string& n = ProjectInfo::myName();
  return "Usage: " + n + " [options]\n" + "    or " + n + " root1 root2 [options]\n" + "    or " +
         n + " profilename [options]\n";
}

bool quietContact() {
  return Prefs::read(st().contactquietly) || Prefs::read(Trace::terse());
}

[[noreturn]] void exitWith(int code) {
  throw Util::ExitRequest{code};
}

bool someRawRootIsRemote() {
  for (const std::string& r : Globals::rawRoots()) {
    try {
      if (!std::holds_alternative<Clroot::ConnectLocal>(Clroot::parseRoot(r))) return true;
    } catch (const Util::ExitRequest&) {
      throw;
    } catch (...) {
      // Installing the roots reports the malformed root.
    }
  }
  return false;
}

void startupDebug(const std::function<void()>& f) {
  Util::debug("startup", f);
}

}  // namespace

const Prefs::pref<bool>& selftest() {
  return st().selftest;
}
const Prefs::pref<bool>& testserver() {
  return st().testserver;
}
const Prefs::pref<std::vector<std::string>>& rest() {
  return st().rest;
}

void setTestFunction(std::function<void()> f) {
  st().testFunction = std::move(f);
}
void setInitBackups(std::function<void()> f) {
  st().initBackups = std::move(f);
}
void setProcessCommitLogs(std::function<void()> f) {
  st().processCommitLogs = std::move(f);
}
void setUnlockArchives(std::function<void()> f) {
  st().unlockArchives = std::move(f);
}
void unlockArchives() {
  if (st().unlockArchives) st().unlockArchives();
}

void atRunEnd(std::function<void()> f) {
  st().cleanups.push_back(std::move(f));
}

void runCleanups() noexcept {
  if (startupPtr() == nullptr) return;
  // Taken out first: a cleanup that adds another, or a second call from a
  // guard further out, never runs one twice.
  std::vector<std::function<void()>> cs;
  cs.swap(st().cleanups);
  for (auto it = cs.rbegin(); it != cs.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
      // The run is ending anyway; the remaining cleanups matter more.
    }
  }
  try {
    unlockArchives();
  } catch (...) {
  }
}

void promptForRoots(const std::function<std::optional<std::string>()>& getFirstRoot,
                    const std::function<std::optional<std::string>()>& getSecondRoot) {
  std::optional<std::string> r1 = getFirstRoot();
  if (!r1) exitWith(0);
  std::optional<std::string> r2 = getSecondRoot();
  if (!r2) exitWith(0);
  Globals::setRawRoots({*r1, *r2});
  Prefs::add("root", *r1);
  Prefs::add("root", *r2);
}

void validateAndFixupPrefs() {
  Props::validatePrefs();
  // Unicode case-sensitive mode is supported by every host of this major
  // version, so the capability probe is never sent.
  const bool supportUnicodeCaseSensitive = true;
  using Arch = std::tuple<bool, bool, bool>;
  auto cmd = st().architecture;
  auto t = Globals::allRootsMap<Arch>(
      [cmd](Common::root r) { return cmd(r, std::monostate{}); });
  std::vector<Arch> archs = Lwt_unix::run(t);
  bool someWin = false, allWin = true, someWinNotCygwin = false, someOsx = false;
  for (const auto& [win, osx, cygwin] : archs) {
    someWin = someWin || win;
    allWin = allWin && win;
    someWinNotCygwin = someWinNotCygwin || (win && !cygwin);
    someOsx = someOsx || osx;
  }
  if (archs.empty()) allWin = false;
  if (Prefs::read(Globals::fat())) {
    // Each only where the user did not choose, and without marking it chosen.
    Prefs::overrideDefault(Props::permsPref(), 0);
    Prefs::overrideDefault(Props::dontChmod(), true);
    Prefs::overrideDefault(Case::ignorecasePref(), Prefs::boolWithDefault::True);
    Prefs::overrideDefault(Fileinfo::links(), Prefs::boolWithDefault::False);
    Prefs::overrideDefault(Fileinfo::ignoreInodeNumbers(), true);
  }
  Case::init(someWin || someOsx, someOsx && supportUnicodeCaseSensitive);
  Props::init(someWin);
  Osx::init(someOsx);
  Fileinfo::init(someWinNotCygwin);
  Prefs::set(Globals::someHostIsRunningWindows(), someWin);
  Prefs::set(Globals::allHostsAreRunningWindows(), allWin);
}

void initPrefs(const std::string& profileName, const std::function<void()>& displayWaitMessage,
               const std::function<std::optional<std::string>()>& getFirstRoot,
               const std::function<std::optional<std::string>()>& getSecondRoot,
               const std::optional<Remote::passwordCallback>& passwordCallback) {
  StartupState& s = st();
  if (!s.firstLoad) Prefs::resetToDefaults();
  Globals::setRawRoots(s.cmdLineRoots);
  Prefs::profileName() = profileName;
  auto scan = Prefs::scanCmdLine(startupUsageText());
  if (!scan.count("selftest")) {
    if (!System::file_exists(Prefs::profilePathname(profileName)))
      Prefs::addComment("Parivo preferences file");
    startupDebug([] { Util::msg("%s", "about to load prefs\n"); });
    Prefs::loadTheFile();
    if (Prefs::read(s.selftest))
      throw Util::Fatal("The 'test' flag should only be given on the command line");
  }
  startupDebug([] { Util::msg("%s", "about to parse command line\n"); });
  Prefs::parseCmdLine(startupUsageText());
  if (Prefs::read(s.selftest)) {
    if (Prefs::read(Globals::root()).empty())
      Prefs::loadStrings({"root = test-a.tmp", "root = test-b.tmp"});
    // The backup directory belongs to the backup module, which may not be
    // part of this build.
    if (Prefs::typ("backupdir") == Prefs::typeTag::STRING) {
      bool empty = true;
      for (const Prefs::dumpEntry& e : Prefs::dump())
        if (e.name == "backupdir") empty = Prefs::ValueCodec<std::string>::decode(e.data).empty();
      if (empty) Prefs::loadStrings({"backupdir = test-backup.tmp"});
    }
  }
  startupDebug([] { Prefs::dumpPrefsToStderr(); });
  if (Prefs::read(Globals::root()).empty()) promptForRoots(getFirstRoot, getSecondRoot);
  Recon::checkThatPreferredRootIsValid();
  // Only a remote root has a server to contact: two local roots are
  // installed at once, and the message would only mislead.
  if (!quietContact() && displayWaitMessage && someRawRootIsRemote()) displayWaitMessage();
  {
    auto t = Globals::installRoots(passwordCallback);
    Lwt_unix::run(t);
  }
  std::vector<Common::root> roots = Globals::rootsList();
  int remote = 0;
  for (const Common::root& r : roots)
    if (std::holds_alternative<Common::RemoteHost>(r.host)) remote++;
  if (remote == 0) Prefs::set(Xferhint::xferbycopying(), false);
  if (remote > 1) throw Util::Fatal("cannot synchronize more than one remote root");
  if (Prefs::read(Globals::paths()).empty()) Prefs::set(Globals::paths(), {Path::empty});
  Globals::expandWildcardPaths();
  Update::storeRootsName(Globals::rootsInCanonicalOrder());
  if (remote > 0 && !quietContact())
    Util::msg("Connected [%s]\n",
              Util::replacesubstring(Prefs::read(Update::rootsNamePref()), ", ", " -> "));
  startupDebug([&roots] {
    Util::msg("%s", "Roots: \n");
    for (const std::string& r : Globals::rawRoots()) Util::msg("        %s\n", r);
    Util::msg("%s", "  i.e. \n");
    for (const std::string& r : Globals::rawRoots())
      Util::msg("        %s\n", Clroot::clroot2string(Clroot::parseRoot(r)));
    Util::msg("%s", "  i.e. (in canonical order)\n");
    for (const Common::root& r : Globals::rootsInCanonicalOrder())
      Util::msg("       %s\n", Common::root2string(r));
    Util::msg("%s", "\n");
    (void)roots;
  });
  validateAndFixupPrefs();
  {
    auto t = Globals::propagatePrefs();
    Lwt_unix::run(t);
  }
  if (s.initBackups) s.initBackups();
  s.firstLoad = false;
}

void uiInit(const uiCallbacks& cb) {
  StartupState& s = st();
  Os::createParivoDir();
  auto scan = Prefs::scanCmdLine(startupUsageText());
  std::vector<std::string> anon;
  auto it = scan.find("rest");
  if (it != scan.end()) anon.assign(it->second.rbegin(), it->second.rend());
  std::optional<std::string> profile;
  std::vector<std::string> roots;
  switch (anon.size()) {
    case 0:
      break;
    case 1:
      profile = anon[0];
      break;
    case 2:
      roots = {anon[0], anon[1]};
      break;
    case 3:
      profile = anon[0];
      roots = {anon[1], anon[2]};
      break;
    default:
      cb.startupError(Pprintf::sprintf("%s was invoked incorrectly (too many roots)",
                                       ProjectInfo::myName()));
      exitWith(1);
  }
  s.cmdLineRoots = roots;
  startupDebug([&] {
    Util::msg("%s, version %s\n\n", ProjectInfo::myName(), ProjectInfo::myVersion());
    Util::msg("%s", "initializing UI\n");
    if (profile)
      Util::msg("Profile '%s' given on command line\n", *profile);
    else
      Util::msg("%s", "No profile given on command line\n");
    if (!roots.empty())
      Util::msg("Roots '%s' and '%s' given on command line\n", roots[0], roots[1]);
    else
      Util::msg("%s", "No roots given on command line\n");
  });
  std::string profileName;
  if (profile) {
    System::fspath f = Prefs::profilePathname(*profile);
    if (!System::file_exists(f)) {
      cb.startupError(Pprintf::sprintf("Profile %s does not exist",
                                       System::ops().fspathToPrintString(f)));
      exitWith(1);
    }
    profileName = *profile;
  } else if (!roots.empty()) {
    profileName = "default";
  } else {
    std::optional<std::string> p = cb.getProfile ? cb.getProfile() : std::nullopt;
    if (!p) exitWith(0);
    profileName = *p;
  }
  initPrefs(profileName, cb.displayWaitMessage, cb.getFirstRoot, cb.getSecondRoot,
            cb.passwordCallback);
  if (Prefs::read(s.testserver)) exitWith(0);
  if (s.processCommitLogs) s.processCommitLogs();
  if (Prefs::read(s.selftest)) {
    PV_ASSERT(static_cast<bool>(s.testFunction));
    s.testFunction();
    exitWith(0);
  }
}

void initStartup() {
  if (startupPtr() != nullptr) return;
  auto* s = new StartupState{
      .selftest = Prefs::createBool(
          {.name = "selftest",
           .dflt = false,
           .doc = "!run internal tests and exit",
           .fulldoc = "Run internal tests and exit.  The tests delete the contents of both "
                      "roots and of the backup directory: the root names and the value of "
                      "backupdir must contain the text \"test\".  No profile is read, so "
                      "everything must be given on the command line; without roots, "
                      "directories in the current directory are used."}),
      .testserver = Prefs::createBool(
          {.name = "testserver",
           .dflt = false,
           .doc = "exit immediately after the connection to the server",
           .fulldoc = "Setting this flag on the command line causes Parivo to attempt to "
                      "connect to the remote server and, if successful, print a message and "
                      "immediately exit.  Useful for debugging installation problems.  Should "
                      "not be used in preference files."}),
      .contactquietly = Prefs::createBool(
          {.name = "contactquietly",
           .dflt = false,
           .doc = "!suppress the 'contacting server' message during startup",
           .fulldoc = "If this flag is set, Parivo will skip displaying the "
                      "`Contacting server' message (which some users find annoying) "
                      "during startup."}),
      .rest = Prefs::createStringList({.name = "rest", .doc = "*roots or profile name"}),
      .architecture = Remote::registerRootCmd<std::monostate, std::tuple<bool, bool, bool>>(
          "architecture",
          [](Fspath::t, std::monostate) -> Lwt::thread<std::tuple<bool, bool, bool>> {
            return Lwt::return_(std::tuple<bool, bool, bool>(
                Util::osType() == Util::OsType::Win32, Osx::isMacOSX(), Util::isCygwin()));
          }),
  };
  Prefs::alias(s->testserver, "testServer");
  // Only asked about through "commandAvailable" by a peer.
  Remote::registerRootCmd<std::monostate, void>(
      "_unicodeCaseSensitive_",
      [](Fspath::t, std::monostate) { return Lwt::return_unit(); });
  s->testFunction = [] { PV_ASSERT(!"no self-test in this program"); };
  // Reconciliation reaches the roots and the merge patterns through its
  // services; the ones already installed stay.
  Recon::Services sv = Recon::setServices({});
  if (!sv.rawRoots) sv.rawRoots = [] { return Globals::rawRoots(); };
  if (!sv.shouldMerge) sv.shouldMerge = [](const Path::t& p) { return Globals::shouldMerge(p); };
  Recon::setServices(std::move(sv));
  startupPtr() = s;
}



// ---------------------------------------------------------------------------

void init() {
  initStartup();
}

}  // namespace Uicommon
