#include "uicommon.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "case.h"
#include "clroot.h"
#include "common.h"
#include "fileinfo.h"
#include "files.h"
#include "fs.h"
#include "fspath.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "name.h"
#include "os.h"
#include "osx.h"
#include "pbase/pprintf.h"
#include "pbase/prefs.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "projectinfo.h"
#include "props.h"
#include "recon.h"
#include "stasher.h"
#include "system/failure.h"
#include "system/system.h"
#include "update.h"
#include "xferhint.h"

namespace Uicommon {

// ---------------------------------------------------------------------------
// Shared texts, ignore editing, diffs and exit codes.

namespace {

struct TextPrefs {
  Prefs::pref<bool> autoAccept;
  Prefs::pref<int> height;
  Prefs::pref<bool> expert;
  Prefs::pref<std::string> label;
  Prefs::pref<std::string> key;
  Prefs::pref<bool> contactquietly;
  Prefs::pref<std::string> repeat;
  Prefs::pref<int> retry;
  Prefs::pref<bool> confirmmerge;
  Prefs::pref<bool> showprev;
  diffFunction diff;
};

TextPrefs*& textPrefsPtr() {
  static TextPrefs* p = nullptr;
  return p;
}

TextPrefs& tp() {
  PV_ASSERT(textPrefsPtr() != nullptr);
  return *textPrefsPtr();
}

void initTexts() {
  if (textPrefsPtr()) return;
  textPrefsPtr() = new TextPrefs();  // lives as long as the process
  TextPrefs& s = *textPrefsPtr();
  s.autoAccept = Prefs::createBool(
      {.name = "auto",
       .dflt = false,
       .doc = "automatically accept default (nonconflicting) actions",
       .fulldoc = "When set, the interface does not ask for confirmation of the items "
                  "that have no conflict: once the direction of one item is set, it moves "
                  "straight on to the next conflict."});
  s.height = Prefs::createInt(
      {.name = "height",
       .dflt = 15,
       .doc = "!height (in lines) of main window in graphical interface",
       .fulldoc = "The height of the item list of the graphical interface's main window, in "
                  "lines."});
  s.expert = Prefs::createBool(
      {.name = "expert", .dflt = false, .doc = "*Enable some developers-only functionality in the UI"});
  s.label = Prefs::createString(
      {.name = "label",
       .dflt = "",
       .doc = "!provide a descriptive string label for this profile",
       .fulldoc = "Used in a profile to describe what it synchronizes; the graphical "
                  "interface shows it when you choose between profiles."});
  s.key = Prefs::createString(
      {.name = "key",
       .dflt = "",
       .doc = "!define a keyboard shortcut for this profile (in some UIs)",
       .fulldoc = "Used in a profile: a digit from 0 to 9. Pressing it in the graphical "
                  "interface switches to this profile."});
  s.contactquietly = Prefs::createBool(
      {.name = "contactquietly",
       .dflt = false,
       .doc = "!suppress the 'contacting server' message during startup",
       .fulldoc = "When set, no message is shown while the connection to the server is "
                  "being made."});
  s.repeat = Prefs::createString(
      {.name = "repeat",
       .dflt = "",
       .doc = "!synchronize repeatedly (text interface only)",
       .fulldoc = "With a number, the text interface synchronizes again and again, pausing "
                  "that many seconds between runs. With {\\tt watch}, it synchronizes "
                  "whenever the file watcher reports a change. It is best combined with "
                  "{\\tt batch}."});
  s.retry = Prefs::createInt(
      {.name = "retry",
       .dflt = 0,
       .doc = "!re-try failed synchronizations N times (text ui only)",
       .fulldoc = "When set to a number N above 0, the paths whose synchronization failed "
                  "are synchronized again, each up to N times."});
  s.confirmmerge = Prefs::createBool(
      {.name = "confirmmerge",
       .dflt = false,
       .doc = "!ask for confirmation before committing results of a merge",
       .fulldoc = "When set, both interfaces show the result of a merge and ask whether it "
                  "may replace the files in the replicas. It has no effect in batch mode."});
  s.showprev = Prefs::createBool(
      {.name = "showprev", .dflt = false, .doc = "*Show previous properties, if they differ from current"});
  // The files module's diff, local or with a remote copy; tests may put
  // another in its place.
  s.diff = Files::diff;
}

const char* const kRootRefused = "Can't ignore the root path!";

bool isRootPattern(const std::string& pattern) {
  if (!Util::startswith(pattern, "Path ")) return false;
  // The pattern compiler trims the blanks around the glob.
  std::string rest = Util::trimWhitespace(std::string_view(pattern).substr(5));
  return rest.empty() || rest == "{}";
}

std::string finalNameOrRefuse(const Path::t& path) {
  std::optional<Name::t> n = Path::finalName(path);
  if (!n) throw Util::Transient(kRootRefused);
  return std::string(n->str());
}

}  // namespace

const Prefs::pref<bool>& auto_() {
  return tp().autoAccept;
}
const Prefs::pref<int>& height() {
  return tp().height;
}
const Prefs::pref<bool>& expert() {
  return tp().expert;
}
const Prefs::pref<std::string>& label() {
  return tp().label;
}
const Prefs::pref<std::string>& key() {
  return tp().key;
}
const Prefs::pref<bool>& contactquietly() {
  return tp().contactquietly;
}
const Prefs::pref<std::string>& repeat() {
  return tp().repeat;
}
const Prefs::pref<int>& retry() {
  return tp().retry;
}
const Prefs::pref<bool>& confirmmerge() {
  return tp().confirmmerge;
}
const Prefs::pref<bool>& showprev() {
  return tp().showprev;
}

std::string usageText() {
  const std::string& n = Putil::programName();
  std::string s = "Usage: " + n + " [options]\n";
  s += "    or " + n + " root1 root2 [options]\n";
  s += "    or " + n + " profilename [options]\n";
  return s;
}

std::string shortUsageText() {
  const std::string& n = Putil::programName();
  std::string s = usageText() + "\n";
  s += "For a list of options, type \"" + n + " -help\".\n";
  s += "For a tutorial on basic usage, type \"" + n + " -doc tutorial\".\n";
  s += "For other documentation, type \"" + n + " -doc topics\".\n";
  return s;
}

std::string contactingServerMsg() {
  return "Contacting server...";
}

// ---- Actions ----

action direction2action(bool partial, Common::direction d) {
  switch (d) {
    case Common::direction::Conflict:
      return {actionKind::ASkip, partial};
    case Common::direction::Merge:
      return {actionKind::AMerge, false};
    case Common::direction::Replica1ToReplica2:
      return {actionKind::ALtoR, partial};
    case Common::direction::Replica2ToReplica1:
      return {actionKind::ARtoL, partial};
  }
  PV_ASSERT(false);
}

std::string action2niceString(const action& a) {
  switch (a.kind) {
    case actionKind::AError:
      return "error";
    case actionKind::AMerge:
      return "<-M->";
    case actionKind::ASkip:
      return "<-?->";
    case actionKind::ALtoR:
      return a.partial ? "--?->" : "---->";
    case actionKind::ARtoL:
      return a.partial ? "<-?--" : "<----";
  }
  PV_ASSERT(false);
}

// ---- One side of an item ----

std::string replicaContentDesc(const Common::replicaContent& rc) {
  return Props::toString(Props::setLength(rc.desc, rc.size.second.value));
}

std::string prevProps(const Common::updateItem& ui) {
  if (!Prefs::read(showprev())) return "";
  const auto* u = std::get_if<Common::Updates>(&ui.v);
  if (u == nullptr) return "";
  if (const auto* p = std::get_if<Common::Previous>(&u->prev))
    return " (was: " + Props::toString(p->props) + ")";
  return " (new)";
}

namespace {

// The labels of one side of an item, by kind and status: the long one
// (17 wide, before the properties) and the 8-character status column, each
// for a run that found archives and for a first run, where nothing is
// "new" yet: it just exists.
struct sideLabel {
  Fileinfo::typ typ;
  Common::status status;
  const char* longLater;
  const char* longFirst;
  const char* shortLater;
  const char* shortFirst;
};
constexpr sideLabel kLabels[] = {
    {Fileinfo::typ::FILE, Common::status::Created, "new file         ", "file             ",
     "new file", "file    "},
    {Fileinfo::typ::FILE, Common::status::Modified, "changed file     ", "changed file     ",
     "changed ", "changed "},
    {Fileinfo::typ::FILE, Common::status::PropsChanged, "changed props    ",
     "changed props    ", "props   ", "props   "},
    {Fileinfo::typ::SYMLINK, Common::status::Created, "new symlink      ",
     "symlink          ", "new link", "link    "},
    {Fileinfo::typ::SYMLINK, Common::status::Modified, "changed symlink  ",
     "changed symlink  ", "chgd lnk", "chgd lnk"},
    {Fileinfo::typ::DIRECTORY, Common::status::Created, "new dir          ",
     "dir              ", "new dir ", "dir     "},
    {Fileinfo::typ::DIRECTORY, Common::status::Modified, "changed dir      ",
     "changed dir      ", "chgd dir", "chgd dir"},
    {Fileinfo::typ::DIRECTORY, Common::status::PropsChanged, "dir props changed",
     "dir props changed", "props   ", "props   "},
};

const sideLabel& labelOf(const Common::replicaContent& rc) {
  for (const sideLabel& l : kLabels)
    if (l.typ == rc.typ && l.status == rc.status) return l;
  PV_ASSERT(!"a kind and status reconciliation never gives");
}

}  // namespace

std::string replicaContent2string(const Common::replicaContent& rc, const std::string& sep) {
  if (rc.typ == Fileinfo::typ::ABSENT && rc.status == Common::status::Deleted) return "deleted";
  if (rc.status == Common::status::Unchanged) {
    if (rc.typ == Fileinfo::typ::ABSENT) return "absent";
    return "unchanged " + Util::truncateString(Fileinfo::type2string(rc.typ), 7) + sep +
           replicaContentDesc(rc);
  }
  const sideLabel& l = labelOf(rc);
  return (Update::foundArchives() ? l.longLater : l.longFirst) + sep + replicaContentDesc(rc) +
         prevProps(rc.ui);
}

std::string replicaContent2shortString(const Common::replicaContent& rc) {
  if (rc.status == Common::status::Unchanged) return "        ";
  if (rc.typ == Fileinfo::typ::ABSENT && rc.status == Common::status::Deleted) return "deleted ";
  const sideLabel& l = labelOf(rc);
  return Update::foundArchives() ? l.shortLater : l.shortFirst;
}

// ---- Roots ----

std::pair<std::string, std::string> roots2niceStrings(
    int width, const std::pair<Common::root, Common::root>& roots) {
  const Common::root& r1 = roots.first;
  const Common::root& r2 = roots.second;
  const bool remote1 = std::holds_alternative<Common::RemoteHost>(r1.host);
  const bool remote2 = std::holds_alternative<Common::RemoteHost>(r2.host);
  PV_ASSERT(!(remote1 && remote2));
  std::pair<std::string, std::string> names;
  if (remote1 || remote2)
    names = {Common::root2hostname(r1), Common::root2hostname(r2)};
  else
    names = Fspath::differentSuffix(r1.fspath, r2.fspath);
  return {Util::truncateString(names.first, width), Util::truncateString(names.second, width)};
}

std::string roots2string() {
  auto [n1, n2] = roots2niceStrings(12, Globals::roots());
  return Pprintf::sprintf("%s   %s       ", n1, n2);
}

std::string details2string(const Common::reconItem& ri, const std::string& sep) {
  if (const auto* p = std::get_if<Common::Problem>(&ri.replicas))
    return Pprintf::sprintf("Error: %s\n", p->message);
  const Common::difference& d = std::get<Common::Different>(ri.replicas).diff;
  auto [n1, n2] = roots2niceStrings(12, Globals::roots());
  return Pprintf::sprintf("%s : %s\n%s : %s", n1, replicaContent2string(d.rc1, sep), n2,
                          replicaContent2string(d.rc2, sep));
}

// ---- Item lines ----

std::string displayPath(const Path::t& previous, const Path::t& path) {
  std::vector<Name::t> names = Path::toNames(path);
  if (names.empty()) return "/";
  std::vector<Name::t> before = Path::toNames(previous);
  // The final name is always written out: a line whose path is the one
  // above, or a parent of it (sorting by size can put a directory after its
  // children), would otherwise show no name at all.
  std::size_t shared = 0;
  while (shared + 1 < names.size() && shared < before.size() &&
         Name::compare(names[shared], before[shared]) == 0)
    shared++;
  std::string out(3 * shared, ' ');
  // A name with a line break or a terminal's control sequence in it is
  // shown escaped, on its one line.
  for (std::size_t i = shared; i < names.size(); i++) {
    if (i > shared) out += '/';
    out += Util::displayableName(names[i].str());
  }
  return out;
}

itemColumns reconItem2stringList(const Path::t& previous, const Common::reconItem& ri) {
  const std::string blank(8, ' ');
  if (std::holds_alternative<Common::Problem>(ri.replicas))
    return {blank, {actionKind::AError, false}, blank, displayPath(previous, ri.path1)};
  const Common::difference& d = std::get<Common::Different>(ri.replicas).diff;
  bool partial = !d.errors1.empty() || !d.errors2.empty();
  return {replicaContent2shortString(d.rc1), direction2action(partial, d.direction),
          replicaContent2shortString(d.rc2), displayPath(previous, ri.path1)};
}

std::string reconItem2string(const Path::t& previous, const Common::reconItem& ri,
                             const std::string& status) {
  itemColumns c = reconItem2stringList(previous, ri);
  return Pprintf::sprintf("%s %s %s %s %s", c.left, action2niceString(c.action), c.right, status,
                          c.path);
}

// ---- Failures ----

std::string exn2string(std::exception_ptr e) {
  // C++ keeps no trace of where a failure was raised; an internal
  // assertion names its file and line in its own message instead.
  const std::string trace;
  try {
    std::rethrow_exception(e);
  } catch (const Failure::Interrupted&) {
    return "Terminated!";
  } catch (const Util::Fatal& f) {
    return "Fatal error: " + f.message();
  } catch (const Util::Transient& t) {
    return "Error: " + t.message();
  } catch (const Prefs::IllegalValue& v) {
    // A value refused after the preference machinery had taken it (a root
    // checked when the roots are installed) is a fatal error like any
    // other refused value.
    return "Fatal error: " + v.message();
  } catch (const Failure::SyscallError& s) {
    std::string on = s.arg().empty() ? "" : " on \"" + s.arg() + "\"";
    std::string code = s.error().kind == Failure::ErrorKind::Unknown
                           ? Pprintf::sprintf(" (code %d)", s.error().code)
                           : "";
    return Pprintf::sprintf("Uncaught unix error: %s failed%s: %s%s\n%s", s.function(), on,
                            Failure::errorMessage(s.error()), code, trace);
  } catch (const Failure::InvalidArgument& a) {
    return Pprintf::sprintf("Invalid argument: %s\n%s", a.message(), trace);
  } catch (...) {
    return Pprintf::sprintf("Uncaught exception %s\n%s",
                            Util::printException(std::current_exception()), trace);
  }
}

std::string dangerousPathMsg(const std::vector<Path::t>& paths) {
  if (paths.size() == 1 && Path::isEmpty(paths[0]))
    return "The root of one of the replicas has been completely emptied.\n"
           "Parivo may delete everything in the other replica.  (Set the \n"
           "'confirmbigdel' preference to false to disable this check.)\n";
  std::string list;
  for (std::size_t i = 0; i < paths.size(); i++) {
    if (i > 0) list += "\n  ";
    list += "'" + Path::toString(paths[i]) + "'";
  }
  return Pprintf::sprintf(
      "The following paths have been completely emptied in one replica:\n  %s\n"
      "Parivo may delete everything below these paths in the other replica.\n\n"
      "       (Set the 'confirmbigdel' preference to false to disable this check.)\n",
      list);
}

// ---- Differences ----

void setDiffFunction(diffFunction f) {
  PV_ASSERT(f);
  tp().diff = std::move(f);
}

void showDiffs(const Common::reconItem& ri, const diffDisplay& output,
               const std::function<void(const std::string&)>& error, Putil::ItemId::t id) {
  const auto* d = std::get_if<Common::Different>(&ri.replicas);
  if (d == nullptr) {
    error("Can't diff files: there was a problem during update detection");
    return;
  }
  const Common::difference& diff = d->diff;
  if (diff.rc1.typ != Fileinfo::typ::FILE || diff.rc2.typ != Fileinfo::typ::FILE) {
    error("Can't diff: path doesn't refer to a file in both replicas");
    return;
  }
  auto [root1, root2] = Globals::roots();
  try {
    tp().diff(root1, ri.path1, diff.rc1.ui, root2, ri.path2, diff.rc2.ui, output, id);
  } catch (const Util::Transient& t) {
    error(t.message());
  }
}

// ---- Ignore patterns ----

// A pattern clause is cut at every "->" before its glob is read (what
// follows is an associated string), so a name holding "->" would make a
// profile line that every later run refuses: its '>' is escaped there,
// which the glob reads as the same byte.
std::string quote(const std::string& s) {
  std::string out = "{";
  char prev = '\0';
  for (char c : s) {
    if (c == '*' || c == ',' || c == '?' || c == '[' || c == '\\' || c == '{' || c == '}' ||
        (c == '>' && prev == '-'))
      out += '\\';
    out += c;
    prev = c;
  }
  return out + "}";
}

std::string ignorePath(const Path::t& path) {
  return "Path " + quote(Path::toString(path));
}

std::string ignoreName(const Path::t& path) {
  return "Name " + quote(finalNameOrRefuse(path));
}

std::string ignoreExt(const Path::t& path) {
  std::string name = finalNameOrRefuse(path);
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "Name " + quote(name);
  return "Name {,.}*" + quote(name.substr(dot));
}

void addIgnorePattern(const std::string& pattern) {
  if (isRootPattern(pattern)) throw Util::Transient(kRootRefused);
  // The profile first: when it refuses the line (no current profile, a
  // line break in the pattern) nothing has changed.
  std::string shown = Prefs::add("ignore", pattern);
  Globals::addRegexpToIgnore(pattern);
  Trace::status(shown);
  Lwt_unix::run(Globals::propagatePrefs());
}

// ---- Exit statuses ----

int exitCode(bool someSkipped, bool someFailed) {
  if (someFailed) return exitFailure;
  return someSkipped ? exitSkipped : exitSuccess;
}

// ---------------------------------------------------------------------------
// Shared start-up.

namespace {

struct StartupState {
  Prefs::pref<bool> selftest, testserver;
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

bool quietContact() {
  return Prefs::read(contactquietly()) || Prefs::read(Trace::terse());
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

// ---- Roots that overlap ----

// A local root and the directories above it, the root first, each with the
// file system's identity of the directory where one exists. The root is
// canonical: links are resolved in the part that exists, so the names above
// it are its real ancestors.
struct RootChain {
  std::vector<std::string> names;
  std::vector<std::optional<std::pair<std::uint64_t, std::uint64_t>>> ids;
};

RootChain chainOf(const Fspath::t& root) {
  // Windows gives no sound identity (its file numbers are folded into 31
  // bits, or missing); there the names alone decide.
  const bool identities = Util::osType() != Util::OsType::Win32;
  RootChain c;
  std::string s = Fspath::toString(root);
  for (;;) {
    c.names.push_back(s);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> id;
    if (identities) {
      try {
        System::Stats info = Fs::stat(Fspath::localString2fspath(s));
        if (info.kind == System::FileKind::Directory && info.ino != 0)
          id = std::make_pair(info.dev, info.ino);
      } catch (const Failure::SystemFailure&) {
        // Missing or unreadable: only the name can tell.
      }
    }
    c.ids.push_back(id);
    if (Fspath::isRootDir(s)) break;
    std::string parent = Fspath::myDirname(s);
    if (parent.empty() || parent == s) break;
    s = parent;
  }
  return c;
}

bool sameName(const std::string& a, const std::string& b) {
  if (Util::osType() != Util::OsType::Win32) return a == b;
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
           return lower(x) == lower(y);
         });
}

// How many levels below `outer` the directory `inner` lies (0: the same
// directory), by name or by identity; none when it lies elsewhere.
std::optional<std::size_t> depthBelow(const RootChain& inner, const RootChain& outer) {
  for (std::size_t k = 0; k < inner.names.size(); k++) {
    if (sameName(inner.names[k], outer.names[0])) return k;
    if (inner.ids[k] && outer.ids[0] && *inner.ids[k] == *outer.ids[0]) return k;
  }
  return std::nullopt;
}

// The last `depth` names of a root's chain, outermost first: the path at
// which the replica above holds it.
std::vector<Name::t> namesBelow(const RootChain& inner, std::size_t depth) {
  std::vector<Name::t> out;
  for (std::size_t k = depth; k-- > 0;) {
    const std::string& name = inner.names[k];
    std::size_t slash = name.rfind('/');  // canonical names use '/' everywhere
    out.push_back(Name::fromString(slash == std::string::npos ? name : name.substr(slash + 1)));
  }
  return out;
}

// A root inside the other is synchronized into itself, one level deeper at
// each run, unless the outer replica ignores it (or a directory above it);
// the same directory twice would only meet its own lock.
void refuseOverlappingRoots() {
  std::vector<Common::root> roots = Globals::rootsList();
  if (roots.size() != 2) return;
  for (const Common::root& r : roots)
    if (!std::holds_alternative<Common::LocalHost>(r.host)) return;
  const RootChain first = chainOf(roots[0].fspath), second = chainOf(roots[1].fspath);
  const std::string& n1 = first.names[0];
  const std::string& n2 = second.names[0];
  if (depthBelow(first, second) == std::optional<std::size_t>(0) ||
      depthBelow(second, first) == std::optional<std::size_t>(0))
    throw Util::Fatal(Pprintf::sprintf(
        "The two roots are the same directory (%s): a replica cannot be synchronized with itself",
        n1 == n2 ? n1 : n1 + " and " + n2));
  struct Nesting {
    const RootChain& inner;
    const RootChain& outer;
    const char* innerName;
    const char* outerName;
  };
  for (const Nesting& n : {Nesting{second, first, "second", "first"},
                           Nesting{first, second, "first", "second"}}) {
    std::optional<std::size_t> depth = depthBelow(n.inner, n.outer);
    if (!depth) continue;
    // Ignoring the path, or a directory above it, keeps the walk out.
    Path::t path = Path::empty;
    bool ignored = false;
    for (const Name::t& name : namesBelow(n.inner, *depth)) {
      path = Path::child(path, name);
      ignored = ignored || Globals::shouldIgnore(path);
    }
    if (ignored) continue;
    throw Util::Fatal(Pprintf::sprintf(
        "The %s root (%s) lies inside the %s root (%s), at its path %s: every run would copy "
        "the %s replica into itself once more. Give roots that do not hold each other, or "
        "ignore that path in the %s replica (ignore = %s).",
        n.innerName, n.inner.names[0], n.outerName, n.outer.names[0], Path::toString(path),
        n.outerName, n.outerName, ignorePath(path)));
  }
}

// Both roots of one host named alike by the rootalias preference would
// keep one set of archive files, and each run would meet its own lock.
void refuseOneNameForBothRoots() {
  std::vector<Common::root> roots = Globals::rootsList();
  if (roots.size() != 2) return;
  for (const Common::root& r : roots)
    if (!std::holds_alternative<Common::LocalHost>(r.host)) return;
  const std::string name = Update::thisRootsGlobalName(roots[0].fspath);
  if (name != Update::thisRootsGlobalName(roots[1].fspath)) return;
  throw Util::Fatal(Pprintf::sprintf(
      "The rootalias preference gives both roots the name %s: their archives would be one "
      "file. Give each root a name of its own.",
      name));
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
  // The locks of the roots of the profile that was loaded before go with it.
  if (!s.firstLoad) unlockArchives();
  if (!s.firstLoad) Prefs::resetToDefaults();
  Globals::setRawRoots(s.cmdLineRoots);
  Prefs::profileName() = profileName;
  auto scan = Prefs::scanCmdLine(usageText());
  if (!scan.count("selftest")) {
    if (!System::file_exists(Prefs::profilePathname(profileName)))
      Prefs::addComment("Parivo preferences file");
    startupDebug([] { Util::msg("%s", "about to load prefs\n"); });
    Prefs::loadTheFile();
    if (Prefs::read(s.selftest))
      throw Util::Fatal("The 'test' flag should only be given on the command line");
  }
  startupDebug([] { Util::msg("%s", "about to parse command line\n"); });
  Prefs::parseCmdLine(usageText());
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
  // The self-test empties and refills its roots by rules of its own, which
  // refuse unsuitable directories before anything is deleted.
  if (!Prefs::read(s.selftest)) {
    refuseOverlappingRoots();
    refuseOneNameForBothRoots();
  }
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
  auto scan = Prefs::scanCmdLine(usageText());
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
                      "roots and of the backup directory: the last component of each root "
                      "and of the backup directory must have \"test\" at the start of a "
                      "word (test, tests, my-test and test-a.tmp qualify; latest does not).  "
                      "No profile is read, so "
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

namespace {
// How long the release of the locks waits for the hosts' answers.
constexpr double kUnlockPatience = 10.0;
}  // namespace

void init() {
  initTexts();
  initStartup();
  // The start-up's steps that belong to propagation and the archives.
  setInitBackups([] { Stasher::initBackups(); });
  setProcessCommitLogs([] { Files::processCommitLogs(); });
  setUnlockArchives([] {
    if (!Update::archivesLocked()) return;
    // A server that no longer answers (a network gone silent) must not hold
    // the program for ever, after Ctrl-C above all. A server releases the
    // locks it made for its client when their connection ends, so an ending
    // run that gives up on the answer leaves nothing behind.
    std::vector<Lwt::thread<void>> either{Update::unlockArchives(),
                                          Lwt_unix::sleep(kUnlockPatience)};
    Lwt_unix::run(Lwt::choose(either));
  });
}

}  // namespace Uicommon
