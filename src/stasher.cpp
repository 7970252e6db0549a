#include "stasher.h"

#include <string_view>
#include <vector>

#include "copy.h"
#include "fileinfo.h"
#include "files.h"
#include "fingerprint.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "osx.h"
#include "pbase/pprintf.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "remote.h"
#include "system/failure.h"
#include "system/system.h"
#include "xferhint.h"

namespace Stasher {

namespace {

using Namer = std::function<std::string(int)>;

struct State {
  Prefs::pref<std::string> backuploc, backupprefix, backupsuffix, backupdir;
  Prefs::pref<bool> backups;
  Prefs::pref<int> maxbackups;
  std::optional<Pred::t> backup, backupnot, backupcurr, backupcurrnot;
  // Unusable until initBackupsLocal has run on this host.
  std::optional<Namer> prefixFn, suffixFn;
  std::optional<Remote::rootCmdClient<std::monostate, void>> initBackupsCmd;
};

State*& statePtr() { return Util::stateCell<State>(); }
State& st() { return Util::initialized(statePtr()); }

// Whether the user gave no pattern at all (read in place, not copied).
bool noPatterns(const Pred::t& p) {
  return Prefs::read(Pred::pref(p))->empty();
}

constexpr std::string_view kTag = "$VERSION";

const std::string& loc() {
  return Prefs::read(st().backuploc);
}

std::string prefixOf(int i) {
  PV_ASSERT(st().prefixFn.has_value());
  return (*st().prefixFn)(i);
}
std::string suffixOf(int i) {
  PV_ASSERT(st().suffixFn.has_value());
  return (*st().suffixFn)(i);
}

// A separator the user may have typed in a naming preference: on Windows a
// backslash stands for '/' as it does in paths.
std::string withForwardSlashes(std::string s) {
  if (Util::osType() == Util::OsType::Win32)
    for (char& c : s)
      if (c == '\\') c = '/';
  return s;
}

void translateOldPrefs() {
  State& s = st();
  if (!Prefs::read(s.backups)) return;
  if (noPatterns(*s.backup) && noPatterns(*s.backupnot)) {
    Util::debug("stasher", [] {
      Util::msg("backups preference set: translated into backup and backuplocation\n");
    });
    Pred::intern(*s.backup, {"Name *"});
    Prefs::set(s.backuploc, std::string("local"));
    // Translated once per process: the next root of this host (two local
    // roots share one process) must not take its own result for the new
    // preference set by hand. Loading the preferences again starts over.
    Prefs::set(s.backups, false);
  } else {
    throw Util::Fatal(std::string("Both old 'backups' preference and ") +
                      "new 'backup' preference are set!");
  }
}

// The prefix split at its last '/': (directory part, final part); no
// directory part when the prefix names none.
std::pair<std::optional<std::string>, std::string> splitPrefix(const std::string& prefix) {
  std::string p = withForwardSlashes(prefix);
  std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {std::nullopt, p};
  std::string dir = p.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string base = p.substr(slash + 1);
  if (dir.empty() || dir == ".") return {std::nullopt, base};
  return {dir, base};
}

// The quoted text with each quoted tag standing for a version number.
std::string versionRegex(const std::string& x) {
  std::string q = quoteRegex(x);
  std::string quotedTag = quoteRegex(std::string(kTag));
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = q.find(quotedTag, i);
    if (j == std::string::npos) break;
    out.append(q, i, j - i);
    out += "[0-9]+";
    i = j + quotedTag.size();
  }
  out.append(q, i);
  return out;
}

void addBackupFilesToIgnorePref() {
  std::optional<std::string> pattern = backupIgnorePattern();
  Globals::addRegexpToIgnore("Name *.parivo.bak");
  if (!pattern) return;
  Util::debug("stasher", [&] {
    Util::msg("New pattern being added to ignore preferences (for backup files):\n   %s\n",
              *pattern);
  });
  Globals::addRegexpToIgnore(*pattern);
}

void updateBackupNamingFunctions() {
  State& s = st();
  Namer prefix = makeFun(Prefs::read(s.backupprefix));
  Namer suffix = makeFun(Prefs::read(s.backupsuffix));
  s.prefixFn = std::move(prefix);
  s.suffixFn = std::move(suffix);
  Util::debug("stasher", [] {
    Util::msg("Prefix and suffix regexps for backup filenames have been updated\n");
  });
}

std::string showContent(Fileinfo::typ kind, const Fspath::t& fspath, const Path::local& path) {
  switch (kind) {
    case Fileinfo::typ::FILE:
      return Fingerprint::toString(Fingerprint::file(fspath, path));
    case Fileinfo::typ::SYMLINK:
      return Os::readLink(fspath, path);
    case Fileinfo::typ::DIRECTORY:
      return "DIR";
    case Fileinfo::typ::ABSENT:
      break;
  }
  return "ABSENT";
}

Path::local rotate(const Fspath::t& dir, const Path::local& path, int i);

// Creates the directories of dir that will hold name (dir itself included),
// from the top down, each with dir's permissions.
void mkdirectories(const Fspath::t& dir, const Path::local& name) {
  Util::debug("stasher+", [&] {
    Util::msg("mkdirectories %s %s\n", Fspath::toDebugString(dir), Path::toString(name));
  });
  if (!Os::exists(dir, Path::local())) Os::createDir(dir, Path::local(), Props::dirDefault());
  auto parent = Path::deconstructRev(name);
  if (!parent || Path::isEmpty(parent->second)) return;
  Props::t props = Fileinfo::get(false, dir, Path::local()).props;
  Path::local q;
  for (const Name::t& n : Path::toNames(parent->second)) {
    q = Path::child(q, n);
    Fileinfo::typ kind = Fileinfo::get(false, dir, q).kind;
    if (kind == Fileinfo::typ::DIRECTORY) continue;
    // In the central place a file or link standing where a directory must
    // go is the most recent backup of the path q, made while q was not a
    // directory: it becomes q's next older version, as a new backup of q
    // would make it, instead of failing every later backup below q (and a
    // link there must never be written through).
    if (kind != Fileinfo::typ::ABSENT && loc() == "central") {
      Util::debug("stasher", [&] {
        Util::msg("Backup %s in %s is where a directory must go: moved to an older version\n",
                  Path::toString(q), Fspath::toDebugString(dir));
      });
      rotate(dir, q, 0);
      if (!Os::exists(dir, q)) kind = Fileinfo::typ::ABSENT;
    }
    if (kind == Fileinfo::typ::ABSENT) Os::createDir(dir, q, props);
  }
}

// Frees the name of version i (moving the versions above it first) and
// gives it.
Path::local rotate(const Fspath::t& dir, const Path::local& path, int i) {
  Path::local p = makeBackupName(path, i);
  if (Os::exists(dir, p)) {
    if (i < Prefs::read(st().maxbackups)) {
      Path::local next = rotate(dir, path, i + 1);
      // With a directory in the prefix, version 0 in the central place sits
      // beside the file while the others sit in that directory.
      mkdirectories(dir, next);
      Os::rename("backupPath", dir, p, dir, next);
    } else {
      Os::delete_(dir, p);
    }
  }
  return p;
}

// Whether path is a directory with a file below it that the backup
// patterns select: a directory that goes away takes all of them with it, so
// it is kept whole, as one selected itself is. A directory the backupnot
// patterns name is left out with all it holds.
bool holdsSelected(const Fspath::t& root, const Path::local& path) {
  if (noPatterns(*st().backup)) return false;
  if (Pred::test(*st().backupnot, Path::toString(path))) return false;
  if (Fileinfo::get(false, root, path).kind != Fileinfo::typ::DIRECTORY) return false;
  for (const Name::t& n : Os::childrenOf(root, path)) {
    Path::local child = Path::child(path, n);
    if (shouldBackup(child) || holdsSelected(root, child)) {
      Util::debug("stasher", [&] {
        Util::msg("Directory %s / %s holds %s, which is to be backed up\n",
                  Fspath::toDebugString(root), Path::toString(path), Path::toString(child));
      });
      return true;
    }
  }
  return false;
}

// Update detection keeps the current version of every path it records as
// synchronized.
void installUpdateHook() {
  Update::setStasherFun(&stashFromUpdateDetection);
}

// Checked at start-up (initBackupsLocal), before any replica is touched, so
// that a bad value is not found only by the first backup, in the middle of
// an item's propagation; and again wherever the location is used.
void checkLocation() {
  const std::string& l = loc();
  if (l != "central" && l != "local")
    throw Util::Fatal(std::string("backuplocation preference should be set") + " " +
                      "to central or local.");
}

}  // namespace

std::string quoteRegex(const std::string& x) {
  // Every byte the pattern engine reads as an operator outside brackets; it
  // takes ']' and '}' there as themselves and refuses them escaped. A
  // pattern clause is cut at "->" before the expression is read, so the '>'
  // of an arrow is written as a bracket of its own.
  static constexpr std::string_view special = "$()*+.?[\\^{|";
  std::string out;
  out.reserve(x.size() * 2);
  char prev = '\0';
  for (char c : x) {
    if (c == '>' && prev == '-') {
      out += "[>]";
    } else {
      if (special.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    prev = c;
  }
  return out;
}

std::optional<std::string> backupIgnorePattern() {
  State& s = st();
  const std::string& suffix = Prefs::read(s.backupsuffix);
  auto [dir, base] = splitPrefix(Prefs::read(s.backupprefix));
  if ((base + suffix).find(kTag) == std::string::npos)
    throw Util::Fatal("Either backupprefix or backupsuffix must contain '$VERSION'");
  Util::debug("stasher", [&] { Util::msg("d = %s\n", dir ? quoteRegex(*dir + "/") : "/"); });
  if (loc() != "local") return std::nullopt;
  if (!dir) return "Regex (.*/)?" + versionRegex(base) + ".*" + versionRegex(suffix);
  return "Regex (.*/)?" + quoteRegex(*dir);
}

std::function<std::string(int)> makeFun(const std::string& text) {
  if (text.empty()) return [](int) { return std::string(); };
  std::size_t first = text.find(kTag);
  if (first == std::string::npos) return [text](int) { return text; };
  if (text.find(kTag, first + kTag.size()) != std::string::npos)
    throw Util::Fatal(std::string("The tag $VERSION should only appear ") +
                      "once in the backupprefix and backupsuffix preferences.");
  std::string a = text.substr(0, first);
  std::string b = text.substr(first + kTag.size());
  return [a, b](int i) { return a + std::to_string(i) + b; };
}

Path::local makeBackupName(const Path::local& path, int i) {
  if (i == 0 && loc() == "central") return path;
  std::string name = Path::toString(
      Path::addSuffixToFinalName(Path::addPrefixToFinalName(path, withForwardSlashes(prefixOf(i))),
                                 withForwardSlashes(suffixOf(i))));
  // The name is joined onto the stash directory: it must stay a path below
  // it, whatever the naming preferences hold.
  if (auto problem = Path::foreignProblem(name))
    throw Util::Transient(Pprintf::sprintf(
        "The backup name %s made by the backupprefix and backupsuffix preferences is not a "
        "path below the backup location (%s)",
        name, *problem));
  return Path::localFromWire(std::move(name));
}

Fspath::t backupDirectory() {
  return Util::convertUnixErrorsToTransient("backupDirectory()", [] {
    std::optional<std::string> d;
    for (const char* var : {"ZURUZAZEDOVEVUD", "PARIVOMIRRORDIR"}) {
      try {
        d = System::getenv(var);
        break;
      } catch (const Failure::NotFound&) {
      }
    }
    if (!d) {
      const std::string& pref = Prefs::read(st().backupdir);
      d = pref.empty() ? Os::fileInParivoDir("backup") : pref;
    }
    return Fspath::canonize(d);
  });
}

Fspath::t stashDirectory(const Fspath::t& root) {
  checkLocation();
  return loc() == "central" ? backupDirectory() : root;
}

bool shouldBackup(const Path::local& path) {
  const std::string& s = Path::toString(path);
  return Pred::test(*st().backup, s) && !Pred::test(*st().backupnot, s);
}

bool shouldBackupCurrent(const Path::local& path) {
  const std::string& s = Path::toString(path);
  return Pred::test(*st().backupcurr, s) && !Pred::test(*st().backupcurrnot, s);
}

const Prefs::pref<std::string>& backupdir() {
  return st().backupdir;
}

std::optional<std::pair<Fspath::t, Path::local>> backupPath(
    const Fspath::t& root, const Path::local& path, const std::optional<Path::local>& contentsOf) {
  Fspath::t dir = stashDirectory(root);
  Path::local p0 = makeBackupName(path, 0);
  // Version 0 is compared with what is about to be saved, which a merge
  // draws from another file than the path.
  const Path::local& src = contentsOf ? *contentsOf : path;
  Fileinfo::typ kindNow = Fileinfo::get(true, root, src).kind;
  Fileinfo::typ kindStashed = Fileinfo::get(false, dir, p0).kind;
  bool same = false;
  if (kindNow == Fileinfo::typ::FILE && kindStashed == Fileinfo::typ::FILE)
    same = Fingerprint::file(root, src) == Fingerprint::file(dir, p0);
  else if (kindNow == Fileinfo::typ::SYMLINK && kindStashed == Fileinfo::typ::SYMLINK)
    same = Os::readLink(root, src) == Os::readLink(dir, p0);
  if (same) {
    Util::debug("stasher", [&] {
      Util::msg("[%s / %s] = [%s / %s] = %s: no need to back up\n", Fspath::toDebugString(root),
                Path::toString(path), Fspath::toDebugString(dir), Path::toString(p0),
                showContent(kindNow, root, src));
    });
    return std::nullopt;
  }
  Util::debug("stasher", [&] {
    Util::msg(
        "stashed [%s / %s] = %s is not equal to new [%s / %s] = %s (or one is a dir): stash!\n",
        Fspath::toDebugString(dir), Path::toString(p0), showContent(kindStashed, dir, p0),
        Fspath::toDebugString(root), Path::toString(path), showContent(kindNow, root, src));
  });
  Path::local freed = rotate(dir, path, 0);
  mkdirectories(dir, freed);
  return std::pair{dir, freed};
}

void backup(const Fspath::t& root, const Path::local& path, backupMode mode,
            const Update::archive& arch) {
  Util::debug("stasher", [&] {
    Util::msg("backup: %s / %s\n", Fspath::toDebugString(root), Path::toString(path));
  });
  Util::convertUnixErrorsToTransient("backup", [&] {
    auto [wd, name] = Fspath::findWorkingDir(root, path);
    auto removeExisting = [&, wd = wd, name = name] {
      if (mode == backupMode::AndRemove) Os::delete_(wd, name);
    };
    if (!Os::exists(wd, name)) {
      Util::debug("stasher", [&, wd = wd, name = name] {
        Util::msg("File %s in %s does not exist, so no need to back up\n", Path::toString(name),
                  Fspath::toDebugString(wd));
      });
      return;
    }
    if (!shouldBackup(path) && !holdsSelected(root, path)) {
      Util::debug("stasher", [&] {
        Util::msg("Path %s / %s does not need to be backed up\n", Fspath::toDebugString(root),
                  Path::toString(path));
      });
      removeExisting();
      return;
    }
    auto place = backupPath(root, path, std::nullopt);
    if (!place) {
      removeExisting();
      return;
    }
    const auto& [dir, p] = *place;
    Util::debug("stasher", [&] {
      Util::msg("Backing up %s / %s to %s in %s\n", Fspath::toDebugString(root),
                Path::toString(path), Path::toString(p), Fspath::toDebugString(dir));
    });
    if (mode == backupMode::AndRemove) {
      bool moved = false;
      try {
        Os::rename("backup", wd, name, dir, p);
        moved = true;
      } catch (const Util::Transient&) {
        Util::debug("stasher", [] { Util::msg("Rename failed -- copying instead\n"); });
      }
      if (!moved) {
        Copy::recursively(wd, name, dir, p);
        removeExisting();
      }
    } else {
      Copy::recursively(wd, name, dir, p);
    }
    registerCopyHints(dir, p, arch);
  });
}

namespace {

// descend: whether the files below a directory the patterns do not name are
// looked at (not when drawn from another path, and not for update
// detection, which names every path it records).
void stash(const Fspath::t& root, const Path::local& path,
           const std::optional<Path::local>& sourcePath, bool descend) {
  if (!shouldBackupCurrent(path)) {
    // The files of a directory are selected by their own paths: a
    // directory that arrived whole brings the current versions of those
    // selected, whether or not the patterns name the directory itself
    // (unless the backupcurrnot patterns do). Update detection names every
    // path it records, so it needs none of this.
    if (!descend || noPatterns(*st().backupcurr) ||
        Pred::test(*st().backupcurrnot, Path::toString(path)))
      return;
    Util::convertUnixErrorsToTransient("stashCurrentVersion", [&] {
      if (Fileinfo::get(true, root, path).kind != Fileinfo::typ::DIRECTORY) return;
      for (const Name::t& n : Os::childrenOf(root, path)) {
        Path::local child = Path::child(path, n);
        if (!Globals::shouldIgnore(Path::makeGlobal(child))) stash(root, child, std::nullopt, true);
      }
    });
    return;
  }
  Util::convertUnixErrorsToTransient("stashCurrentVersion", [&] {
    Path::local src = sourcePath ? *sourcePath : path;
    Util::debug("stasher", [&] {
      Util::msg("stashCurrentVersion of %s (drawn from %s) in %s\n", Path::toString(path),
                Path::toString(src), Fspath::toDebugString(root));
    });
    Fileinfo::t info = Fileinfo::get(true, root, src);
    switch (info.kind) {
      case Fileinfo::typ::ABSENT:
        return;
      case Fileinfo::typ::FILE: {
        if (auto place = backupPath(root, path, src))
          Copy::localFile(root, src, place->first, place->second, place->second,
                          Files::copyMode::copy(), info.props,
                          Osx::ressLength(info.osxInfo.ressInfo), std::nullopt);
        return;
      }
      case Fileinfo::typ::SYMLINK: {
        if (auto place = backupPath(root, path, src))
          Os::symlink(place->first, place->second, Os::readLink(root, src));
        return;
      }
      case Fileinfo::typ::DIRECTORY: {
        PV_ASSERT(!sourcePath.has_value());
        Util::debug("stasher",
                    [] { Util::msg("Stashing recursively because file is a directory\n"); });
        for (const Name::t& n : Os::childrenOf(root, path)) {
          Path::local child = Path::child(path, n);
          if (!Globals::shouldIgnore(Path::makeGlobal(child)))
            stash(root, child, std::nullopt, descend);
        }
        return;
      }
    }
  });
}

}  // namespace

void stashCurrentVersion(const Fspath::t& root, const Path::local& path,
                         const std::optional<Path::local>& sourcePath) {
  stash(root, path, sourcePath, !sourcePath);
}

void registerCopyHints(const Fspath::t& fspath, const Path::local& path,
                       const Update::archive& arch) {
  Update::iterFiles(fspath, path, arch,
                    [](const Fspath::t& fs, const Path::local& p, const Os::fullfingerprint& fp) {
                      Xferhint::insertEntry(fs, Path::makeGlobal(p), fp);
                    });
}

void stashFromUpdateDetection(const Fspath::t& root, const Path::local& path) {
  stash(root, path, std::nullopt, false);
}

std::optional<Fspath::t> getRecentVersion(const Fspath::t& root, const Path::local& path,
                                          const Os::fullfingerprint& fp) {
  Util::debug("stasher", [&] {
    Util::msg("getRecentVersion of %s in %s\n", Path::toString(path), Fspath::toDebugString(root));
  });
  return Util::convertUnixErrorsToTransient("getRecentVersion", [&]() -> std::optional<Fspath::t> {
    Fspath::t dir = stashDirectory(root);
    int last = std::max(0, Prefs::read(st().maxbackups));
    for (int i = 0; i <= last; i++) {
      Path::local p = makeBackupName(path, i);
      Fileinfo::t info = Fileinfo::get(false, dir, p);
      // Only a file can hold a version of a file's contents.
      if (info.kind != Fileinfo::typ::FILE) continue;
      if (Os::fingerprint(dir, p, info) == fp) {
        Fspath::t found = Fspath::concat(dir, p);
        Util::debug("stasher", [&] {
          Util::msg("recent version %s found in %s\n", Path::toString(p),
                    Fspath::toDebugString(dir));
        });
        return found;
      }
    }
    Util::debug("stasher", [&] {
      Util::msg("No recent version was available for %s on this root.\n", Path::toString(path));
    });
    return std::nullopt;
  });
}

void initBackupsLocal() {
  Util::debug("stasher", [] { Util::msg("initBackupsLocal\n"); });
  translateOldPrefs();
  checkLocation();
  addBackupFilesToIgnorePref();
  updateBackupNamingFunctions();
}

void initBackups() {
  auto t = Globals::allRootsIter([](Common::root r) -> Lwt::thread<void> {
    return (*st().initBackupsCmd)(r, std::monostate{});
  });
  Lwt_unix::run(t);
}

void init() {
  if (statePtr()) return;
  statePtr() = new State();  // lives as long as the process
  State& s = st();
  s.backuploc = Prefs::createString(
      {.name = "backuploc",
       .dflt = "central",
       .doc = "!where backups are stored ('local' or 'central')",
       .fulldoc =
           "Where backups are kept. With 'local' each backup is stored beside the file it "
           "saves, in the same directory, under a name made of backupprefix, the file's name "
           "and backupsuffix. With 'central' (the default) backups are stored in a backup "
           "directory that mirrors the replica's tree (see backupdir)."});
  Prefs::alias(s.backuploc, "backuplocation");
  s.backup = Pred::create(
      {.name = "backup",
       .advanced = true,
       .fulldoc = "Files whose paths match a backup pattern are saved before they are "
                  "overwritten or deleted by a synchronization, unless they also match a "
                  "backupnot pattern. The backups are kept in the place backuploc names, as "
                  "many versions as maxbackups says."});
  Pred::alias(*s.backup, "mirror");
  s.backupnot = Pred::create(
      {.name = "backupnot",
       .advanced = true,
       .fulldoc = "Files matching a backupnot pattern are never backed up, even when they "
                  "match a backup pattern."});
  Pred::alias(*s.backupnot, "mirrornot");
  s.backupprefix = Prefs::createString(
      {.name = "backupprefix",
       .dflt = ".bak.$VERSION.",
       .doc = "!prefix for the names of backup files",
       .fulldoc =
           "The name of a backup is this prefix, then the file's own name, then backupsuffix. "
           "The tag $VERSION stands for the version number: 0 for the most recent backup, 1, "
           "2 and so on for older ones; it must appear in the prefix (after any directory "
           "part) or in the suffix, and at most once in each. The default gives "
           "'.bak.2.report.txt' for the third most recent backup of 'report.txt'. A prefix may "
           "name a directory ('old/$VERSION.' puts the backups of 'd/f' into 'd/old'), which "
           "is created when missing. In the central location the most recent backup keeps "
           "the file's own name. With backuploc 'local' every file named like a backup (and "
           "every directory named like the prefix's directory part) is ignored, so take "
           "care that no ordinary file of yours is named that way."});
  s.backupsuffix = Prefs::createString(
      {.name = "backupsuffix",
       .doc = "!a suffix to be added to names of backup files",
       .fulldoc = "A text appended to the names of backup files; it may hold the tag "
                  "$VERSION instead of backupprefix (see there)."});
  s.backups = Prefs::createBool(
      {.name = "backups",
       .dflt = false,
       .doc = "!keep backup copies of all files (see also 'backup')",
       .fulldoc = "Setting this is the same as setting backup to 'Name *' and backuploc to "
                  "'local': every file is backed up beside itself. It may not be combined "
                  "with backup or backupnot patterns."});
  s.maxbackups = Prefs::createInt(
      {.name = "maxbackups",
       .dflt = 2,
       .doc = "!number of backed up versions of a file",
       .fulldoc = "How many older versions of a file are kept besides the most recent "
                  "backup: version 0 is always kept, versions 1 up to this number after it. "
                  "With 0 each new backup replaces the previous one."});
  Prefs::alias(s.maxbackups, "mirrorversions");
  Prefs::alias(s.maxbackups, "backupversions");
  s.backupdir = Prefs::createString(
      {.name = "backupdir",
       .doc = "!directory for storing centralized backups",
       .fulldoc = "The directory that holds the backups when backuploc is 'central'. The "
                  "environment variable ZURUZAZEDOVEVUD comes first, then PARIVOMIRRORDIR, "
                  "then this preference; when none is set, the directory 'backup' in the "
                  "program directory is used."});
  s.backupcurr = Pred::create(
      {.name = "backupcurr",
       .advanced = true,
       .fulldoc = "Files matching a backupcurr pattern (and no backupcurrnot pattern) have "
                  "their current version kept as backup version 0 after each "
                  "synchronization, so that a merge program can later use it as the common "
                  "ancestor of the two replicas' versions."});
  Pred::alias(*s.backupcurr, "backupcurrent");
  s.backupcurrnot = Pred::create(
      {.name = "backupcurrnot",
       .advanced = true,
       .fulldoc = "Files matching a backupcurrnot pattern never have their current version "
                  "kept, even when they match a backupcurr pattern."});
  Pred::alias(*s.backupcurrnot, "backupcurrentnot");
  s.initBackupsCmd = Remote::registerRootCmd<std::monostate, void>(
      "initBackups", [](Fspath::t, std::monostate) -> Lwt::thread<void> {
        initBackupsLocal();
        return Lwt::return_unit();
      });
  installUpdateHook();
}

}  // namespace Stasher
