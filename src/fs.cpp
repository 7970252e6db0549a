#include "fs.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "path.h"
#include "pbase/pprintf.h"
#include "pbase/util.h"
#include "system/digest.h"
#include "system/dirat.h"
#include "system/failure.h"
#include "system/system_impl.h"

namespace Fs {
namespace {

System_impl::Dispatcher& d() {
  return System_impl::dispatcher();
}

const std::string& s(const Fspath::t& p) {
  return Fspath::toSysPath(p);
}

// ---- Reaching a path below a root ----
//
// A file below a replica's root is reached from the root down, each
// directory opened relative to the one above it with a link in its place
// refused: a directory that was swapped for a link after the scan cannot
// lead an operation outside the replica, and the operation fails instead
// (a link the user asked to follow is followed, as the scan did). Only
// the final name is then handed to the operation, relative to the last
// directory, with the operation's usual treatment of a link there.

struct Place {
  // The directories from the root to the parent, innermost last. Windows
  // pins a directory only while its handle is open, so there every handle
  // of the walk is kept; elsewhere the innermost is enough. The innermost
  // may be shared with the walk kept for the next path.
  std::vector<std::shared_ptr<const System::DirAt>> dirs;
  std::string name;  // the final name
  std::string rel;   // the path below the root
  const System::DirAt& dir() const { return *dirs.back(); }
};

bool keepWholeWalk() {
  return Util::osType() == Util::OsType::Win32;
}

bool followed(std::string_view rel) {
  return Path::followLink(Path::forceLocal(Path::fromString(rel)));
}

[[noreturn]] void replaced(const std::string& shown) {
  throw Util::Transient(Pprintf::sprintf(
      "The directory %s was replaced by a symbolic link or another kind of file since it was "
      "scanned",
      shown));
}

// Whether opening an entry as a directory failed because a link is there
// (the systems report it as a loop or as no directory).
bool isLink(const Failure::SyscallError& e, const System::DirAt& parent, const std::string& name) {
  auto k = e.error().kind;
  if (k != Failure::ErrorKind::Eloop && k != Failure::ErrorKind::Enotdir) return false;
  try {
    return d().lstatAt(parent, name).kind == System::FileKind::Link;
  } catch (const Failure::SyscallError&) {
    return false;
  }
}

// Which directory a handle is, wherever it now is.
struct Identity {
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const Identity&) const = default;
};
Identity identity(const System::Stats& st) {
  return {st.dev, st.ino};
}

// The directory the last walk ended in, where it can be reused: the next
// path is reached from there, up through ".." (never a link) and down
// again, so a walk through a tree in order costs each step once, not the
// whole depth at every entry. A handle follows its directory wherever
// that is moved, and someone else may move it, or any directory above
// it, while it is held: before the walk goes on from a directory it kept,
// that one must still be the directory it met at that depth, and still
// that many levels below the root as the root's path names it now (its
// ".."s lead there); else the walk starts again from the root. Not kept
// where handles must stay open along the whole walk (Windows), nor past a
// followed link, whose ".." is not the directory above the link.
// Several are kept, of one root or of several (a copy alternates between
// two roots): files of several directories are in progress at once, one
// being written while another is checked, and a single kept walk would
// climb back and forth between them for every operation. Each kept walk is
// checked the same way whenever it is used.
struct LastWalk {
  std::string root;
  std::vector<std::string> names;  // below the root, to the directory
  std::vector<Identity> ids;       // the root's, then each directory's down the names
  std::shared_ptr<const System::DirAt> dir;
  std::uint64_t used = 0;  // when it was last taken or kept, to choose which gives way
};
constexpr std::size_t kKeptWalks = 8;
std::vector<LastWalk>& lastWalks() {
  static auto* w = new std::vector<LastWalk>(kKeptWalks);  // lives as long as the process
  return *w;
}
std::uint64_t nextUse() {
  static std::uint64_t n = 0;
  return ++n;
}
std::size_t commonPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) n++;
  return n;
}
// The kept walk of the root to start from for the directory `parts`: the
// one that shares the most of the path with it, then the one that has to
// climb least; nothing when no walk of the root is kept.
LastWalk* bestWalk(const std::string& root, const std::vector<std::string>& parts) {
  LastWalk* best = nullptr;
  std::size_t bestCommon = 0, bestUp = 0;
  for (LastWalk& w : lastWalks()) {
    if (!w.dir || w.root != root) continue;
    std::size_t common = commonPrefix(w.names, parts);
    std::size_t up = w.names.size() - common;
    if (!best || common > bestCommon || (common == bestCommon && up < bestUp)) {
      best = &w;
      bestCommon = common;
      bestUp = up;
    }
  }
  return best;
}
// Where the walk to `names` below the root is kept: its own earlier entry,
// else a free one, else the one used longest ago.
LastWalk& slotFor(const std::string& root, const std::vector<std::string>& names) {
  auto& ws = lastWalks();
  for (LastWalk& w : ws)
    if (w.dir && w.root == root && w.names == names) return w;
  for (LastWalk& w : ws)
    if (!w.dir) return w;
  LastWalk* oldest = &ws.front();
  for (LastWalk& w : ws)
    if (w.used < oldest->used) oldest = &w;
  return *oldest;
}

std::string join(const std::string& root, const std::vector<std::string>& names, std::size_t n) {
  std::string out = root;
  for (std::size_t k = 0; k < n; k++) {
    if (out.empty() || out.back() != '/') out += '/';
    out += names[k];
  }
  return out;
}

// A directory handle of the walk that no longer is in the tree (an entry
// renamed or removed at or above it) is dropped.
void forgetBelow(const std::string& p) {
  for (LastWalk& w : lastWalks()) {
    if (!w.dir) continue;
    std::string cached = join(w.root, w.names, w.names.size());
    if (cached == p || (cached.starts_with(p) && cached.size() > p.size() &&
                        (p.back() == '/' || cached[p.size()] == '/')))
      w.dir.reset();
  }
}

// Whether `at`, reached from the kept walk's directory, is still the
// directory the walk met `depth` levels below the root, and is that deep
// below the directory the root's path names now. A directory that was
// removed has no links left.
bool stillInPlace(const System::DirAt& at, const LastWalk& w, std::size_t depth,
                  const std::string& root) {
  auto& disp = d();
  System::Stats here = disp.statAboveAt(at, 0);
  if (here.nlink == 0 || identity(here) != w.ids[depth]) return false;
  Identity top = depth == 0 ? identity(here) : identity(disp.statAboveAt(at, depth));
  return top == w.ids[0] && top == identity(disp.stat(root));
}

// The walk to p's parent, or nothing when p is not below a root this
// process canonized (or its relative part is not a plain path, such as a
// followed link's target with "..": that path is the user's to follow).
std::optional<Place> reach(const std::string& p) {
  std::size_t rootLen = Fspath::guardedRootOf(p);
  if (rootLen == 0) return std::nullopt;
  std::string root = p.substr(0, rootLen);
  std::size_t start = rootLen;
  if (p[start] == '/') start++;
  Place pl;
  pl.rel = p.substr(start);
  std::vector<std::string> parts;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = pl.rel.find('/', i);
    std::string part = pl.rel.substr(i, j == std::string::npos ? std::string::npos : j - i);
    // "." and ".." (a followed link's target) and a resource fork's
    // "..namedfork" are not entries to open as directories: such paths go
    // by name.
    if (part.empty() || part == "." || part.rfind("..", 0) == 0) return std::nullopt;
    parts.push_back(std::move(part));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  pl.name = std::move(parts.back());
  parts.pop_back();
  auto& disp = d();
  std::size_t depth = 0;  // of the directory in pl.dirs, below the root
  std::vector<Identity> ids;  // of the root and each directory down to it
  const bool keepLast = !keepWholeWalk();
  LastWalk* from = keepLast ? bestWalk(root, parts) : nullptr;
  if (from) {
    LastWalk& w = *from;
    std::size_t common = commonPrefix(w.names, parts);
    try {
      std::shared_ptr<const System::DirAt> at = w.dir;
      std::shared_ptr<System::DirAt> climbed;
      for (std::size_t up = w.names.size(); up > common; up--) {
        climbed = std::make_shared<System::DirAt>(disp.openDirAt(at.get(), "..", false));
        at = climbed;
      }
      if (climbed) climbed->setName(join(root, parts, common));
      if (stillInPlace(*at, w, common, root)) {
        depth = common;
        ids.assign(w.ids.begin(), w.ids.begin() + static_cast<std::ptrdiff_t>(common) + 1);
        pl.dirs.push_back(std::move(at));
      }
    } catch (const Failure::SyscallError&) {
      pl.dirs.clear();
    }
    // A walk that no longer leads where it did is not kept; one that does
    // stays for its own directory, whether or not this path climbed from it.
    if (pl.dirs.empty())
      w.dir.reset();
    else
      w.used = nextUse();
  }
  if (pl.dirs.empty()) {
    pl.dirs.push_back(std::make_shared<const System::DirAt>(disp.openDirAt(nullptr, root, true)));
    depth = 0;
    if (keepLast) ids.assign(1, identity(disp.statAboveAt(pl.dir(), 0)));
  }
  bool viaFollowedLink = false;
  std::size_t prefix = 0;
  for (std::size_t k = 0; k < depth; k++) prefix += parts[k].size() + (k > 0 ? 1 : 0);
  for (std::size_t k = depth; k < parts.size(); k++) {
    prefix += parts[k].size() + (k > 0 ? 1 : 0);
    const System::DirAt& parent = pl.dir();
    std::optional<System::DirAt> next;
    try {
      next.emplace(disp.openDirAt(&parent, parts[k], false));
    } catch (const Failure::SyscallError& e) {
      if (!isLink(e, parent, parts[k])) throw;
      std::string_view upTo = std::string_view(pl.rel).substr(0, prefix);
      if (!followed(upTo)) replaced(p.substr(0, start + prefix));
      next.emplace(disp.openDirAt(&parent, parts[k], true));
      viaFollowedLink = true;
    }
    if (keepLast && !viaFollowedLink) ids.push_back(identity(disp.statAboveAt(*next, 0)));
    if (keepLast) pl.dirs.clear();
    pl.dirs.push_back(std::make_shared<const System::DirAt>(std::move(*next)));
  }
  if (keepLast && !viaFollowedLink) {
    LastWalk& w = slotFor(root, parts);
    w.root = std::move(root);
    w.names = std::move(parts);
    w.ids = std::move(ids);
    w.dir = pl.dirs.back();
    w.used = nextUse();
  }
  return pl;
}

// A file opened for reading is checked to be the regular file it should be;
// its size as it was opened goes to *size when asked for.
void checkRegular(const Channel::OwnedFd& fd, const Fspath::t& p, std::int64_t* size) {
  System::Stats st = d().fstat(fd.get());
  if (st.kind != System::FileKind::Regular)
    throw Util::Transient(Pprintf::sprintf(
        "The file %s was replaced by another kind of file since it was scanned", s(p)));
  if (size) *size = st.size;
}

// ---- Opening a file below a root in one call ----
//
// Where the system can resolve a whole path below a directory while
// refusing every link on the way and anything that leads above that
// directory (Linux's openat2), a file below a root is opened so from the
// root's handle: one call instead of a walk and the kept walk's checks,
// and the kernel, not a check made before, keeps it below. The root's
// handle is reused only while the root's path still names that very
// directory, as a kept walk is. A link on the way, followed or not, or any
// failure leaves the path to the walk, which tells a followed link from a
// directory replaced by one and gives each failure its usual text.

struct HeldRoot {
  std::string root;
  Identity id;
  std::shared_ptr<const System::DirAt> dir;
};
std::vector<HeldRoot>& heldRoots() {
  static auto* r = new std::vector<HeldRoot>();  // lives as long as the process
  return *r;
}
// Roots are few (two a run, and a test's); past this many the oldest goes.
constexpr std::size_t kHeldRoots = 8;

// The handle of the directory the root's path names now.
const System::DirAt& heldRoot(const std::string& root) {
  auto& disp = d();
  Identity now = identity(disp.stat(root));
  auto& roots = heldRoots();
  for (HeldRoot& h : roots)
    if (h.root == root) {
      if (h.id == now) return *h.dir;
      h.dir = std::make_shared<const System::DirAt>(disp.openDirAt(nullptr, root, true));
      h.id = identity(disp.statAboveAt(*h.dir, 0));
      return *h.dir;
    }
  if (roots.size() >= kHeldRoots) roots.erase(roots.begin());
  auto dir = std::make_shared<const System::DirAt>(disp.openDirAt(nullptr, root, true));
  Identity id = identity(disp.statAboveAt(*dir, 0));
  roots.push_back({root, id, std::move(dir)});
  return *roots.back().dir;
}

// p opened in one call below its root, or nothing (the walk is to do it):
// p is not below a root this process canonized, a name on its way is not
// plain, the final name is a link the user follows (finalMayBeFollowed),
// the system cannot, or the call failed.
std::optional<Channel::OwnedFd> openBeneath(const std::string& p,
                                            const std::vector<System::OpenFlag>& flags, int perm,
                                            bool finalMayBeFollowed) {
  if (keepWholeWalk()) return std::nullopt;
  std::size_t rootLen = Fspath::guardedRootOf(p);
  if (rootLen == 0) return std::nullopt;
  std::size_t start = rootLen;
  if (p[start] == '/') start++;
  std::string_view rel = std::string_view(p).substr(start);
  // The same names the walk takes: no empty name, ".", ".." or
  // "..namedfork".
  for (std::size_t i = 0;;) {
    std::size_t j = rel.find('/', i);
    std::string_view part = rel.substr(i, j == std::string_view::npos ? rel.npos : j - i);
    if (part.empty() || part == "." || part.starts_with("..")) return std::nullopt;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (finalMayBeFollowed && followed(rel)) return std::nullopt;
  try {
    const System::DirAt& root = heldRoot(p.substr(0, rootLen));
    return d().openfileBeneath(root, std::string(rel), flags, perm);
  } catch (const Failure::SyscallError&) {
    return std::nullopt;
  }
}

// A file whose data is read: opened without blocking (a FIFO put in its
// place must not hang the run) and without following a link in the final
// place unless the user asked for that link to be followed, then checked.
Channel::OwnedFd openForReading(const Fspath::t& p, std::int64_t* size = nullptr) {
  auto& disp = d();
  using O = System::OpenFlag;
  Channel::OwnedFd fd;
  if (auto fast = openBeneath(s(p), {O::RdOnly, O::NonBlock}, 0, true))
    fd = std::move(*fast);
  else if (auto pl = reach(s(p)))
    fd = disp.openfileAt(pl->dir(), pl->name, {O::RdOnly, O::NonBlock}, 0, followed(pl->rel));
  else
    fd = disp.openfile(s(p), {O::RdOnly, O::NonBlock}, 0);
  checkRegular(fd, p, size);
  return fd;
}

}  // namespace

void symlink(const std::string& target, const Fspath::t& link) {
  if (auto pl = reach(s(link))) return d().symlinkAt(target, pl->dir(), pl->name);
  d().symlink(target, s(link));
}
std::string readlink(const Fspath::t& p) {
  return d().readlink(s(p));
}
void chown(const Fspath::t& p, std::int64_t uid, std::int64_t gid) {
  if (auto pl = reach(s(p))) return d().chownAt(pl->dir(), pl->name, uid, gid);
  d().chown(s(p), uid, gid);
}
void chmod(const Fspath::t& p, int perm) {
  if (auto pl = reach(s(p))) return d().chmodAt(pl->dir(), pl->name, perm);
  d().chmod(s(p), perm);
}
void utimes(const Fspath::t& p, double atime, double mtime) {
  if (auto pl = reach(s(p))) return d().utimesAt(pl->dir(), pl->name, atime, mtime);
  d().utimes(s(p), atime, mtime);
}
void unlink(const Fspath::t& p) {
  if (auto pl = reach(s(p))) return d().unlinkAt(pl->dir(), pl->name);
  d().unlink(s(p));
}
void rmdir(const Fspath::t& p) {
  forgetBelow(s(p));
  if (auto pl = reach(s(p))) return d().rmdirAt(pl->dir(), pl->name);
  d().rmdir(s(p));
}
void mkdir(const Fspath::t& p, int perm) {
  if (auto pl = reach(s(p))) return d().mkdirAt(pl->dir(), pl->name, perm);
  d().mkdir(s(p), perm);
}
void rename(const Fspath::t& from, const Fspath::t& to) {
  forgetBelow(s(from));
  forgetBelow(s(to));
  auto a = reach(s(from));
  auto b = a ? reach(s(to)) : std::nullopt;
  if (a && b) return d().renameAt(a->dir(), a->name, b->dir(), b->name);
  d().rename(s(from), s(to));
}
System::Stats stat(const Fspath::t& p) {
  return d().stat(s(p));
}
System::Stats lstat(const Fspath::t& p) {
  return d().lstat(s(p));
}
std::optional<System::Stats> lstatIfExists(const Fspath::t& p) {
  return d().lstatIfExists(s(p));
}
System::DirHandle opendir(const Fspath::t& p) {
  return d().opendir(s(p));
}
Channel::OwnedFd openfile(const Fspath::t& p, const std::vector<System::OpenFlag>& flags,
                          int perm) {
  // Only temporary files are opened so, and a link is never one.
  if (auto fast = openBeneath(s(p), flags, perm, false)) return std::move(*fast);
  if (auto pl = reach(s(p))) return d().openfileAt(pl->dir(), pl->name, flags, perm, false);
  return d().openfile(s(p), flags, perm);
}
Channel::OwnedFd openSource(const Fspath::t& p) {
  return openForReading(p);
}
System::DirAt openDir(const Fspath::t& p) {
  if (auto pl = reach(s(p))) {
    try {
      return d().openDirAt(&pl->dir(), pl->name, false);
    } catch (const Failure::SyscallError& e) {
      if (!isLink(e, pl->dir(), pl->name) || !followed(pl->rel)) throw;
      return d().openDirAt(&pl->dir(), pl->name, true);
    }
  }
  return d().openDirAt(nullptr, s(p), false);
}
bool walksHeldDirectories() {
  return !keepWholeWalk();
}
System::DirAt openHeld(const Fspath::t& p, bool follow) {
  return d().openDirAt(nullptr, s(p), follow);
}
System::DirAt openHeldChild(const System::DirAt& dir, const std::string& name, bool follow) {
  return d().openDirAt(&dir, name, follow);
}
std::optional<System::Stats> lstatIfExistsAt(const System::DirAt& dir, const std::string& name) {
  return d().lstatIfExistsAt(dir, name);
}
System::Stats statHeld(const System::DirAt& dir) {
  return d().statAboveAt(dir, 0);
}
std::vector<std::string> namesAt(const System::DirAt& dir) {
  return d().namesAt(dir);
}
std::unique_ptr<Channel::In> open_in_gen(const std::vector<System::ChannelOpenFlag>& flags,
                                         int perm, const Fspath::t& p) {
  return d().open_in_gen(flags, perm, s(p));
}
std::unique_ptr<Channel::Out> open_out_gen(const std::vector<System::ChannelOpenFlag>& flags,
                                           int perm, const Fspath::t& p) {
  return d().open_out_gen(flags, perm, s(p));
}
std::unique_ptr<Channel::In> open_in_bin(const Fspath::t& p) {
  std::int64_t size = 0;
  Channel::OwnedFd fd = openForReading(p, &size);
  return std::make_unique<Channel::In>(Channel::fdSource(std::move(fd)),
                                       Channel::bufferForFile(size));
}
bool file_exists(const Fspath::t& p) {
  try {
    (void)d().stat(s(p));
    return true;
  } catch (const Failure::SyscallError& e) {
    auto k = e.error().kind;
    if (k == Failure::ErrorKind::Enoent || k == Failure::ErrorKind::Enotdir) return false;
    throw;
  }
}
std::string fingerprint(const Fspath::t& p) {
  return d().fingerprintOf(openForReading(p), s(p));
}
std::string fingerprintAt(const System::DirAt& dir, const std::string& name, bool follow,
                          const Fspath::t& p) {
  using O = System::OpenFlag;
  Channel::OwnedFd fd = d().openfileAt(dir, name, {O::RdOnly, O::NonBlock}, 0, follow);
  checkRegular(fd, p, nullptr);
  return d().fingerprintOf(std::move(fd), s(p));
}
bool canSetTime(const Fspath::t& p) {
  return d().canSetTime(s(p));
}
bool hasInodeNumbers() {
  return d().hasInodeNumbers();
}
void setUnicodeEncoding(bool unicode) {
  System_impl::setUnicodeEncoding(unicode);
}

void init() {}

}  // namespace Fs
