#include "os.h"

#include <algorithm>
#include <cstdlib>

#include "fs.h"
#include "osx.h"
#include "putil.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "system/digest.h"
#include "system/dirat.h"
#include "system/failure.h"
#include "system/hostinfo.h"
#include "system/system.h"

namespace Os {

namespace {

struct State {
  std::string suffix = tempFileSuffixFixed;
  std::optional<std::string> parivoDir;
  std::string localHostName;
  Prefs::pref<std::string> clientHostName;
  std::function<void(const Fspath::t&)> deleteHook;
  std::function<void()> fingerprintHook;
  // During a leftover cleanup: the suffixes of the temporary files it
  // removes or names.
  std::vector<std::string> leftoverSuffixes;
};
State* gState = nullptr;
State& st() {
  PV_ASSERT(gState != nullptr);
  return *gState;
}

bool isMissing(const Failure::SyscallError& e) {
  auto k = e.error().kind;
  return k == Failure::ErrorKind::Enoent || k == Failure::ErrorKind::Enotdir;
}

// A companion "._" + name that cannot exist (the name would be too long)
// is as absent as a missing one.
bool noCompanion(const Failure::SyscallError& e) {
  return isMissing(e) || e.error().kind == Failure::ErrorKind::Enametoolong;
}

void debug(const std::function<void()>& f) {
  Util::debug("os", f);
}

// Every entry of the directory, "." and ".." excepted, in reverse reading
// order; a directory that vanished has none.
std::vector<Name::t> allChildrenOf(const Fspath::t& fspath, const Path::local& path,
                                   const System::DirAt* dir) {
  return Util::convertUnixErrorsToTransient("scanning directory", [&] {
    std::vector<std::string> names;
    if (dir) {
      names = Fs::namesAt(*dir);
    } else {
      System::DirHandle h;
      try {
        h = Fs::opendir(Fspath::concat(fspath, path));
      } catch (const Failure::SyscallError& e) {
        if (e.error().kind == Failure::ErrorKind::Enoent) return std::vector<Name::t>();
        throw;
      }
      // A failure while reading closes the listing as h goes.
      names = h.names();
    }
    std::vector<Name::t> out;
    out.reserve(names.size());
    for (auto n = names.rbegin(); n != names.rend(); ++n) out.push_back(Name::fromString(*n));
    return out;
  });
}

bool isAppleDoubleName(std::string_view n) {
  return n.size() >= 3 && n[0] == '.' && n[1] == '_';
}

// The name carries this root pair's suffix and something before it.
bool isOwnTempFile(std::string_view n) {
  const std::string& suffix = st().suffix;
  return isTempFile(n) && n.size() > std::string_view(tempFilePrefix).size() + suffix.size() &&
         Util::endswith(n, suffix);
}

// ---- Deleting a tree ----

// Deletes the entry `name` of an opened directory. The entry is examined
// with the link not followed, and a directory is entered only through a
// handle that refuses a link: a directory swapped for a link meanwhile is
// removed as the link it has become, and nothing outside is touched.
void deleteEntry(const System::DirAt& parent, const std::string& name, int depth);

void emptyDirectory(const System::DirAt& dir, int depth) {
  if (depth > kMaxDeleteDepth)
    throw Util::Transient(
        Pprintf::sprintf("Directory %s is nested too deeply to be deleted", dir.name()));
  try {
    dir.chmodSelf(0700);
  } catch (const Failure::SyscallError&) {
  }
  for (const std::string& n : dir.names()) {
    deleteEntry(dir, n, depth);
    testPoint("deleteTreeEntry");
  }
}

void deleteEntry(const System::DirAt& parent, const std::string& name, int depth) {
  // A kind that changes under us is looked at again, a few times at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    System::Stats s;
    try {
      s = parent.lstatChild(name);
    } catch (const Failure::SyscallError& e) {
      if (isMissing(e)) return;  // gone already (a companion deleted with its file)
      throw;
    }
    if (s.kind == System::FileKind::Directory) {
      if (st().deleteHook) st().deleteHook(Fspath::localString2fspath(parent.name() + "/" + name));
      std::optional<System::DirAt> child;
      try {
        child.emplace(parent.openChild(name));
      } catch (const Failure::SyscallError& e) {
        auto k = e.error().kind;
        if (k == Failure::ErrorKind::Eloop || k == Failure::ErrorKind::Enotdir) continue;
        if (isMissing(e)) return;
        throw;
      }
      emptyDirectory(*child, depth + 1);
      // Closed first: Windows removes no directory that a handle of ours
      // still holds.
      child.reset();
      parent.rmdirChild(name);
      return;
    }
    if (s.kind != System::FileKind::Link && Util::osType() != Util::OsType::Unix) {
      try {
        parent.chmodChildFile(name, 0600);  // clears a read-only attribute
      } catch (const Failure::SyscallError&) {
      }
    }
    // A companion "._" file is an entry of this directory too: the loop
    // over the entries deletes it.
    parent.unlinkChild(name);
    return;
  }
  throw Util::Transient(
      Pprintf::sprintf("%s/%s keeps changing while it is deleted", parent.name(), name));
}

// A directory being deleted, under a temporary name beside its own while
// its deletion runs. When the deletion fails, what is left of the tree goes
// back to its name, unless something else took it meanwhile: the failure
// is reported for that path, where the user and the next run look for it.
class treeAside {
 public:
  treeAside(Fspath::t place, Fspath::t tree)
      : place_(std::move(place)), tree_(std::move(tree)), putBack_(!(place_ == tree_)) {}
  treeAside(const treeAside&) = delete;
  treeAside& operator=(const treeAside&) = delete;
  ~treeAside() {
    if (!putBack_) return;
    try {
      if (Fs::lstatIfExists(place_)) return;  // taken
    } catch (const Failure::SyscallError&) {
      return;
    }
    try {
      Fs::rename(tree_, place_);
    } catch (const Failure::SystemFailure&) {
      // Left as a temporary tree for the next run: the deletion's own
      // failure is the one to report.
    }
  }
  const Fspath::t& tree() const { return tree_; }
  // The tree is gone: nothing to put back.
  void dismiss() { putBack_ = false; }

 private:
  Fspath::t place_, tree_;
  bool putBack_;
};

// The directory at path (abs), moved to a fresh temporary name beside it;
// a directory that has a temporary name already, or the root itself, stays
// where it is. None when it vanished meanwhile.
std::optional<treeAside> moveTreeAside(const Fspath::t& fspath, const Path::local& path,
                                       const Fspath::t& abs) {
  auto parts = Path::deconstructRev(path);
  if (!parts || isTempFile(parts->first.str()))
    return std::optional<treeAside>(std::in_place, abs, abs);
  Fspath::t tree = Fspath::concat(fspath, tempPath(fspath, path, true));
  try {
    Fs::rename(abs, tree);
  } catch (const Failure::SyscallError& e) {
    if (isMissing(e)) return std::nullopt;
    throw;
  }
  debug([&] {
    Util::msg("moved %s to %s to delete it\n", Fspath::toDebugString(abs),
              Fspath::toDebugString(tree));
  });
  return std::optional<treeAside>(std::in_place, abs, tree);
}

// The parts of a temporary name of this root pair: the final name it was
// made for and its counter (0 for the name without one). None for a final
// name that is not kept whole in the temporary name (a long one).
struct tempNameParts {
  std::string final;
  int counter = 0;
};
std::optional<tempNameParts> ownTempNameParts(std::string_view n, const std::string& suffix) {
  std::string_view prefix(tempFilePrefix);
  std::string_view mid = n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
  tempNameParts parts;
  // "..NNN." before the suffix: a counter of at least three digits.
  if (mid.size() > 6 && mid.back() == '.') {
    std::size_t d = mid.size() - 1;
    while (d > 0 && mid[d - 1] >= '0' && mid[d - 1] <= '9') --d;
    std::size_t digits = mid.size() - 1 - d;
    if (digits >= 3 && digits <= 9 && d >= 3 && mid.substr(d - 2, 2) == "..") {
      parts.counter = std::stoi(std::string(mid.substr(d, digits)));
      mid = mid.substr(0, d - 2);
    }
  }
  // Longer names are cut and completed by a digest.
  if (mid.empty() || mid.size() > 64) return std::nullopt;
  parts.final = std::string(mid);
  return parts;
}

// What to do with a temporary file of this root pair found at the start of
// a run; true when it was dealt with, false for the 30-day rule.
bool handleLeftover(const Fspath::t& fspath, const Path::local& p, std::string_view name,
                    const std::string& suffix, const System::Stats& stats) {
  std::optional<tempNameParts> parts = ownTempNameParts(name, suffix);
  if (!parts) return false;
  // A copy that failed its check, kept for the user to inspect.
  if (Util::endswith(parts->final, "-bad")) return false;
  std::string shown = Fspath::toPrintString(Fspath::concat(fspath, p));
  if (parts->counter == 0) {
    // The copy of a transfer, whose contents come from the other replica,
    // or a tree moved aside to be deleted, whose deletion was decided: it
    // goes. A long file is continued by the next transfer of its file.
    if (stats.kind == System::FileKind::Regular && stats.size >= kMinResumableLength) return false;
    debug([&] { Util::msg("deleting temp file %s left by an earlier run\n", shown); });
    delete_(fspath, p);
    return true;
  }
  Util::warn(Pprintf::sprintf(
      "%s was left by an earlier run of %s that was interrupted: it may hold the only copy of "
      "an older version of %s.  It is kept; look at it, and delete it once it is no longer "
      "needed.\n",
      shown, Putil::programName(), parts->final));
  return true;
}

}  // namespace

namespace {
// The leftover suffix the temporary name n carries, if any.
const std::string* leftoverSuffixOf(std::string_view n) {
  for (const std::string& suffix : st().leftoverSuffixes)
    if (n.size() > std::string_view(tempFilePrefix).size() + suffix.size() &&
        Util::endswith(n, suffix))
      return &suffix;
  return nullptr;
}
}  // namespace

void setLeftoverCleanup(const std::vector<std::string>& hashes) {
  std::vector<std::string>& suffixes = st().leftoverSuffixes;
  suffixes.clear();
  for (const std::string& h : hashes) suffixes.push_back("." + h + tempFileSuffixFixed);
}

std::vector<Name::t> childrenOf(const Fspath::t& fspath, const Path::local& path) {
  return childrenOf(fspath, path, nullptr);
}

std::vector<Name::t> childrenOf(const Fspath::t& fspath, const Path::local& path,
                                const System::DirAt* dir) {
  std::vector<Name::t> out;
  double now = Util::time();
  for (Name::t& n : allChildrenOf(fspath, path, dir)) {
    std::string_view s = n.str();
    if (Osx::synchronizeForks() && isAppleDoubleName(s)) continue;
    if (isTempFile(s)) {
      // A local run makes the temporary files of both replicas under the
      // suffix of one of its roots: a leftover may carry either.
      const std::string* leftover = leftoverSuffixOf(s);
      bool own = isOwnTempFile(s);
      if (own || leftover) {
        Path::local p = Path::child(path, n);
        Fspath::t abs = Fspath::concat(fspath, p);
        // The entry's own time, whatever its kind (a link is not followed).
        std::optional<System::Stats> st;
        Util::convertUnixErrorsToTransient("scanning directory", [&] {
          try {
            st = Fs::lstat(abs);
          } catch (const Failure::SyscallError& e) {
            if (!isMissing(e)) throw;
          }
        });
        std::string shown = Fspath::toDebugString(abs);
        bool old = st && st->mtime.toDouble() + kTempFileMaxAge < now;
        if (st && leftover && !old && handleLeftover(fspath, p, s, *leftover, *st)) {
        } else if (own && old) {
          debug([&] { Util::msg("deleting old temp file %s\n", shown); });
          delete_(fspath, p);
        } else if (own) {
          debug([&] {
            Util::msg("keeping temp file %s since it is less than 30 days old\n", shown);
          });
        }
      }
      continue;
    }
    out.push_back(std::move(n));
  }
  return out;
}

void delete_(const Fspath::t& fspath, const Path::local& path) {
  Fspath::t abs = Fspath::concat(fspath, path);
  Util::convertUnixErrorsToTransient("deleting", [&] {
    System::Stats s;
    try {
      s = Fs::lstat(abs);
    } catch (const Failure::SyscallError& e) {
      if (isMissing(e)) return;
      throw;
    }
    if (s.kind == System::FileKind::Directory) {
      if (st().deleteHook) st().deleteHook(abs);
      // The tree leaves its name in one rename before anything in it is
      // touched: a process stopped in the middle of the deletion leaves the
      // whole tree at its place or a temporary tree beside it, which the
      // next run of the pair removes, never a tree emptied in part with
      // its directories opened to the owner for the deletion. A temporary
      // tree is already out of the user's sight.
      std::optional<treeAside> aside = moveTreeAside(fspath, path, abs);
      if (!aside) return;
      const Fspath::t& tree = aside->tree();
      std::optional<System::DirAt> dir;
      try {
        dir.emplace(Fs::openDir(tree));
      } catch (const Failure::SyscallError& e) {
        auto k = e.error().kind;
        // Replaced by a link or a file since it was looked at: that is
        // what is deleted now.
        if (k != Failure::ErrorKind::Eloop && k != Failure::ErrorKind::Enotdir) throw;
        Fs::unlink(tree);
        aside->dismiss();
        return;
      }
      emptyDirectory(*dir, 1);
      dir.reset();
      Fs::rmdir(tree);
      aside->dismiss();
      return;
    }
    if (s.kind == System::FileKind::Link) {
      Fs::unlink(abs);
      return;
    }
    if (Util::osType() != Util::OsType::Unix) {
      try {
        Fs::chmod(abs, 0600);  // clears a read-only attribute
      } catch (const Failure::SyscallError&) {
      }
    }
    Fs::unlink(abs);
    if (Osx::synchronizeForks()) {
      Fspath::t ad = Fspath::appleDouble(abs);
      try {
        Fs::unlink(ad);
      } catch (const Failure::SyscallError& e) {
        if (!noCompanion(e)) throw;
      }
    }
  });
}

void rename(const std::string& name, const Fspath::t& sourceFspath, const Path::local& source,
            const Fspath::t& targetFspath, const Path::local& target) {
  Fspath::t s = Fspath::concat(sourceFspath, source);
  Fspath::t t = Fspath::concat(targetFspath, target);
  if (s == t)
    throw Util::Transient("Rename (" + name + "): identical source and target " +
                          Fspath::toPrintString(s));
  Util::convertUnixErrorsToTransient(
      "renaming " + Fspath::toPrintString(s) + " to " + Fspath::toPrintString(t), [&] {
        debug([&] {
          Util::msg("rename %s to %s\n", Fspath::toDebugString(s), Fspath::toDebugString(t));
        });
        Fs::rename(s, t);
        if (!Osx::synchronizeForks()) return;
        Fspath::t sd = Fspath::appleDouble(s);
        Fspath::t td = Fspath::appleDouble(t);
        bool sourceHasOne = true;
        try {
          Fs::lstat(sd);
        } catch (const Failure::SyscallError& e) {
          if (!noCompanion(e)) throw;
          sourceHasOne = false;
        }
        if (sourceHasOne) {
          Fs::rename(sd, td);
          return;
        }
        // A stale companion must not describe the new file.
        try {
          Fs::lstat(td);
        } catch (const Failure::SyscallError& e) {
          if (!noCompanion(e)) throw;
          return;
        }
        Fs::unlink(td);
      });
}

void createDir(const Fspath::t& fspath, const Path::local& path, const Props::t& props) {
  Util::convertUnixErrorsToTransient(
      "creating directory", [&] { Fs::mkdir(Fspath::concat(fspath, path), Props::perms(props)); });
}

void symlink(const Fspath::t& fspath, const Path::local& path, const std::string& target) {
  Fspath::t abs = Fspath::concat(fspath, path);
  if (Util::osType() == Util::OsType::Win32 && !Util::isCygwin())
    throw Util::Transient(
        Pprintf::sprintf("Cannot create symlink \"%s\": symlinks are not supported under Windows",
                         Fspath::toPrintString(abs)));
  Util::convertUnixErrorsToTransient("writing symbolic link", [&] { Fs::symlink(target, abs); });
}

std::string readLink(const Fspath::t& fspath, const Path::local& path) {
  return Util::convertUnixErrorsToTransient(
      "reading symbolic link", [&] { return Fs::readlink(Fspath::concat(fspath, path)); });
}

bool exists(const Fspath::t& fspath, const Path::local& path) {
  // Anything at all, links not followed: a FIFO or a socket there is no
  // free name either, and must not make the question fail.
  return Util::convertUnixErrorsToTransient("querying file information", [&] {
    return Fs::lstatIfExists(Fspath::concat(fspath, path)).has_value();
  });
}

// ---- Fingerprints ----

fullfingerprint fingerprint(const Fspath::t& fspath, const Path::local& path,
                            const Fileinfo::t& info) {
  Fingerprint::t ress = Osx::ressFingerprint(fspath, path, info.osxInfo);
  Fingerprint::t data = Fingerprint::file(fspath, path);
  return {data, ress};
}

fullfingerprint pseudoFingerprint(const Path::t& path, std::int64_t size) {
  return {Fingerprint::pseudo(path, size), Fingerprint::dummy()};
}

bool isPseudoFingerprint(const fullfingerprint& f) {
  return Fingerprint::ispseudo(f.data);
}

std::pair<Fileinfo::t, fullfingerprint> safeFingerprint(
    const Fspath::t& fspath, const Path::local& path, const Fileinfo::t& info,
    const std::optional<fullfingerprint>& known, const Fileinfo::Held* held) {
  Fileinfo::t s = info;
  std::optional<Fingerprint::t> d, r;
  if (known) d = known->data;
  for (int attempts = 10; attempts > 0; --attempts) {
    if (!d)
      d = held ? Fingerprint::fileAt(fspath, path, held->dir, held->name, held->followed)
               : Fingerprint::file(fspath, path);
    if (!r) r = Osx::ressFingerprint(fspath, path, s.osxInfo);
    if (st().fingerprintHook) st().fingerprintHook();
    Fileinfo::unchangedResult u = held ? Fileinfo::unchangedAt(fspath, path, s, *held)
                                       : Fileinfo::unchanged(fspath, path, s);
    if (u.dataUnchanged && u.ressUnchanged) return {u.info, {*d, *r}};
    s = u.info;
    if (!u.dataUnchanged) d.reset();
    if (!u.ressUnchanged) r.reset();
  }
  throw Util::Transient(
      Pprintf::sprintf("Failed to fingerprint file \"%s\": the file keeps on changing",
                       Fspath::toPrintString(Fspath::concat(fspath, path))));
}

std::string fullfingerprint_to_string(const fullfingerprint& f) {
  return Pprintf::sprintf("(%s,%s)", Fingerprint::toString(f.data), Fingerprint::toString(f.ress));
}

std::string reasonForFingerprintMismatch(const fullfingerprint& a, const fullfingerprint& b) {
  if (a.data == b.data) return "resource fork";
  if (a.ress == b.ress) return "file contents";
  return "both file contents and resource fork";
}

int fullfingerprintHash(const fullfingerprint& f) {
  unsigned h = static_cast<unsigned>(Fingerprint::hash(f.data)) +
               31u * static_cast<unsigned>(Fingerprint::hash(f.ress));
  return static_cast<int>(h);
}

bool fullfingerprintEqual(const fullfingerprint& a, const fullfingerprint& b) {
  return a == b;
}

// ---- Temporary names ----

bool isTempFile(std::string_view n) {
  std::string_view prefix(tempFilePrefix), suffix(tempFileSuffixFixed);
  // The bare suffix, or prefix and suffix overlapping, is not of the form:
  // a temporary name holds the final name of a file between them.
  return n.size() > prefix.size() + suffix.size() && Util::startswith(n, prefix) &&
         Util::endswith(n, suffix);
}

void includeInTempNames(const std::string& s) {
  PV_ASSERT(!s.empty());
  st().suffix = "." + s + tempFileSuffixFixed;
}

Path::local tempPath(const Fspath::t& fspath, const Path::local& path, bool fresh) {
  auto parts = Path::deconstructRev(path);
  PV_ASSERT(parts.has_value());
  const auto& [final, dir] = *parts;
  std::string name(final.str());
  if (name.size() > 64) {
    std::size_t cut = 64;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    std::string whole = name;
    name = whole.substr(0, cut) + Digest::toHex(Digest::string(whole));
  }
  for (int i = 0;; ++i) {
    std::string suffix = i == 0 ? st().suffix : Pprintf::sprintf("..%03d.%s", i, st().suffix);
    Path::local candidate =
        Path::child(dir, Name::fromString(std::string(tempFilePrefix) + name + suffix));
    if (!fresh || !exists(fspath, candidate)) return candidate;
  }
}

// ---- The program directory and the host name ----

const std::string& parivoDir() {
  State& s = st();
  if (!s.parivoDir) {
    try {
      s.parivoDir = System::getenv("PARIVO");
    } catch (const Failure::NotFound&) {
      s.parivoDir = Util::fileInHomeDir(".parivo");
    }
  }
  return *s.parivoDir;
}

std::string fileInParivoDir(const std::string& name) {
  const std::string& d = parivoDir();
  bool nativeWindows = Util::osType() == Util::OsType::Win32 && !Util::isCygwin();
  char sep = nativeWindows ? '\\' : '/';
  if (!d.empty() && (d.back() == '/' || (nativeWindows && d.back() == '\\'))) return d + name;
  return d + sep + name;
}

void createParivoDir() {
  const std::string& d = parivoDir();
  Util::convertUnixErrorsToFatal(Pprintf::sprintf("creating parivo directory %s", d), [&] {
    try {
      System::stat(d);
    } catch (const Failure::SyscallError&) {
      System::mkdir(d, 0700);
    }
  });
}

std::string myCanonicalHostName() {
  if (Trace::runningAsServer()) return st().localHostName;
  return Prefs::read(st().clientHostName);
}

const Prefs::pref<std::string>& clientHostName() {
  return st().clientHostName;
}

void setDeleteHookForTesting(std::function<void(const Fspath::t&)> hook) {
  st().deleteHook = std::move(hook);
}
void setFingerprintHookForTesting(std::function<void()> hook) {
  st().fingerprintHook = std::move(hook);
}

void testPoint(const char* step) {
#ifdef PARIVO_CRASH_POINTS
  auto var = [](const char* name) -> std::string {
    try {
      return System::getenv(name);
    } catch (const Failure::NotFound&) {
      return "";
    }
  };
  // As abrupt as a kill: no destructor, no flush, no clean-up of any kind.
  if (var("PARIVO_TEST_CRASH") == step) std::_Exit(99);
  if (var("PARIVO_TEST_RUN_AT") != step) return;
  std::string cmd = var("PARIVO_TEST_RUN");
  System::putenv("PARIVO_TEST_RUN_AT", "");
  auto p = System::ops().open_process_in(cmd);
  (void)System::ops().close_process_in(std::move(p));
#else
  (void)step;
#endif
}

void init() {
  if (gState) return;
  gState = new State;
  State& s = *gState;
  try {
    s.localHostName = System::getenv("PARIVOLOCALHOSTNAME");
  } catch (const Failure::NotFound&) {
    s.localHostName =
        Util::convertUnixErrorsToFatal("getting the host name", [] { return System::hostName(); });
  }
  s.clientHostName = Prefs::createString(
      {.name = "clientHostName",
       .dflt = s.localHostName,
       .doc = "!set host name of client",
       .fulldoc =
           "When this preference is given, the host name of the client is not guessed: the given "
           "name is used to find the client's archives."});
}

}  // namespace Os
