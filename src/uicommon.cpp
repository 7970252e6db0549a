#include "uicommon.h"

#include <algorithm>
#include <memory>

#include "fileinfo.h"
#include "fspath.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "name.h"
#include "pbase/pprintf.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "props.h"
#include "system/failure.h"
#include "update.h"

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
  // Until the propagation modules install the real one.
  s.diff = [](const Common::root&, const Path::t&, const Common::updateItem&,
              const Common::root&, const Path::t&, const Common::updateItem&, const diffDisplay&,
              Putil::ItemId::t) {
    throw Util::Transient("Showing differences is not available in this version");
  };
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
  return n->str();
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
  for (std::size_t i = shared; i < names.size(); i++) {
    if (i > shared) out += '/';
    out += names[i].str();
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

std::string quote(const std::string& s) {
  std::string out = "{";
  for (char c : s) {
    if (c == '*' || c == ',' || c == '?' || c == '[' || c == '\\' || c == '{' || c == '}')
      out += '\\';
    out += c;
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



// ---------------------------------------------------------------------------

void init() {
  initTexts();
}

}  // namespace Uicommon
