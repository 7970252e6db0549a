#include "fspath.h"

#include <algorithm>
#include <cstring>

#include "fileutil.h"
#include "pbase/util.h"
#include "putil.h"
#include "system/system.h"
#include "system/system_impl.h"

namespace Fspath {
namespace {

bool win32() {
  return Util::osType() == Util::OsType::Win32;
}

bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool hasDrive(std::string_view s) {
  return s.size() >= 2 && isLetter(s[0]) && s[1] == ':';
}

bool isSep(char c) {
  return c == '/' || (win32() && c == '\\');
}

// "//host/share", with the final '/' when `slash` is set; the caller has
// already turned backslashes into '/'.
bool isShare(std::string_view s, bool slash) {
  if (s.size() < 2 || s[0] != '/' || s[1] != '/') return false;
  std::string_view rest = s.substr(2);
  std::size_t i = rest.find('/');
  if (i == 0 || i == std::string_view::npos) return false;
  std::string_view share = rest.substr(i + 1);
  if (slash) {
    if (share.size() < 2 || share.back() != '/') return false;
    share.remove_suffix(1);
  }
  return !share.empty() && share.find('/') == std::string_view::npos;
}

// Splits off a Windows drive, which stays with the directory part.
std::pair<std::string_view, std::string_view> driveAndRest(std::string_view s) {
  if (win32() && hasDrive(s)) return {s.substr(0, 2), s.substr(2)};
  return {std::string_view(), s};
}

// The host's directory part: trailing separators ignored, then what comes
// before the last separator (without the separators themselves); a path of
// separators only is its first one, a path without any is ".".
std::string hostDirname(std::string_view s) {
  auto [drive, rest] = driveAndRest(s);
  std::string_view dir = ".";
  std::size_t n = rest.size();
  while (n > 0 && isSep(rest[n - 1])) n--;
  if (n == 0) {
    if (!rest.empty()) dir = rest.substr(0, 1);
  } else {
    while (n > 0 && !isSep(rest[n - 1])) n--;
    if (n > 0) {
      while (n > 1 && isSep(rest[n - 2])) n--;
      dir = rest.substr(0, n == 1 ? 1 : n - 1);
    }
  }
  std::string r;
  r.reserve(drive.size() + dir.size());
  r.append(drive);
  r.append(dir);
  return r;
}

// The host's last component, trailing separators ignored; empty when there
// is none.
std::string_view hostBasename(std::string_view s) {
  std::string_view rest = driveAndRest(s).second;
  while (!rest.empty() && isSep(rest.back())) rest.remove_suffix(1);
  std::size_t i = rest.size();
  while (i > 0 && !isSep(rest[i - 1])) i--;
  return rest.substr(i);
}

bool isAbsoluteLinkTarget(std::string_view s) {
  if (win32()) {
    std::string_view rest = hasDrive(s) ? s.substr(2) : s;
    return !rest.empty() && (rest[0] == '/' || rest[0] == '\\');
  }
  return !s.empty() && s[0] == '/';
}

// Puts the process back in the directory it was in, on every way out of a
// canonization: changing directory is process-wide, and a failure that left
// us elsewhere would make every later relative path mean something else.
class WorkingDirRestorer {
 public:
  explicit WorkingDirRestorer(System::fspath dir) : dir_(std::move(dir)) {}
  WorkingDirRestorer(const WorkingDirRestorer&) = delete;
  WorkingDirRestorer& operator=(const WorkingDirRestorer&) = delete;
  // On the way out by a failure: that failure is the one reported.
  ~WorkingDirRestorer() {
    if (done_) return;
    try {
      System_impl::dispatcher().chdir(dir_);
    } catch (...) {
    }
  }
  // On success; a failure to go back is a failure of the canonization.
  void restore() {
    done_ = true;
    System_impl::dispatcher().chdir(dir_);
  }

 private:
  System::fspath dir_;
  bool done_ = false;
};

// The system's own name for where a chdir took us.
System::fspath cdAndRead(const std::string& dir) {
  auto& d = System_impl::dispatcher();
  d.chdir(dir);
  return d.getcwd();
}

t canonizeString(std::string p) {
  auto& d = System_impl::dispatcher();
  WorkingDirRestorer back(d.getcwd());
  std::optional<std::string> e;
  // The Windows layer reports a failed chdir as an I/O error, the POSIX one
  // as a system call's: either way a missing root is looked up by its
  // parent, so that a replica still to be created has a name.
  try {
    d.chdir(p);
  } catch (const Failure::SyscallError& err) {
    e = Failure::errorMessage(err.error());
  } catch (const Failure::IoError& err) {
    e = err.message();
  }
  if (!e) {
    System::fspath here = d.getcwd();
    back.restore();
    return localString2fspath(here);
  }
  if (win32()) p = Fileutil::backslashes2forwardslashes(p);
  if (isRootDir(p))
    throw Util::Fatal(
        Pprintf::sprintf("Cannot find canonical name of root directory %s\n(%s)", p, *e));
  std::string parent = myDirname(p);
  System::fspath parentHere;
  try {
    parentHere = cdAndRead(parent);
  } catch (const Failure::SyscallError& err) {
    throw Util::Fatal(Pprintf::sprintf(
        "Cannot find canonical name of %s: unable to cd either to it\n\n(%s)\nor to its parent "
        "%s\n(%s)",
        p, *e, parent, Failure::errorMessage(err.error())));
  } catch (const Failure::IoError& err) {
    throw Util::Fatal(Pprintf::sprintf(
        "Cannot find canonical name of %s: unable to cd either to it\n\n(%s)\nor to its parent "
        "%s\n(%s)",
        p, *e, parent, err.message()));
  }
  back.restore();
  t dir = localString2fspath(parentHere);
  std::string_view last = hostBasename(p);
  if (!last.empty()) dir = child(dir, Name::fromString(last));
  return localString2fspath(dir.str());
}

}  // namespace

bool isRootDir(std::string_view s) {
  if (s == "/") return true;
  if (!win32()) return false;
  if (s.size() == 3 && isLetter(s[0]) && s[1] == ':' && s[2] == '/') return true;
  return isShare(s, true);
}

t localString2fspath(std::string_view s) {
  if (s.empty()) throw Failure::InvalidArgument("Os.localString2fspath");
  std::string r(s);
  if (win32()) {
    r = Fileutil::backslashes2forwardslashes(r);
    if (isShare(r, false)) r += '/';
  }
  if (isRootDir(r)) return t(std::move(r));
  std::size_t n = r.size();
  while (n > 1 && r[n - 1] == '/') n--;
  r.resize(n);
  return t(std::move(r));
}

std::string myDirname(std::string_view s) {
  if (win32() && s.size() >= 3 && isLetter(s[0]) && s[1] == ':' && s[2] == '/' &&
      s.find('/', 3) == std::string_view::npos)
    return std::string(s.substr(0, 3));
  return hostDirname(s);
}

namespace {
std::vector<std::string>& guardedRoots() {
  static auto* v = new std::vector<std::string>;  // lives as long as the process
  return *v;
}
}  // namespace

t canonize(const std::optional<std::string>& root) {
  std::string p = root && !root->empty() ? *root : ".";
  t r = Util::convertUnixErrorsToFatal("canonizing path", [&] { return canonizeString(p); });
  auto& g = guardedRoots();
  if (std::find(g.begin(), g.end(), r.str()) == g.end()) g.push_back(r.str());
  return r;
}

std::size_t guardedRootOf(std::string_view p) {
  std::size_t best = 0;
  for (const std::string& r : guardedRoots()) {
    if (r.size() <= best || p.size() <= r.size() || !p.starts_with(r)) continue;
    // Below the root: a separator follows it, or it ends with one.
    if (r.back() == '/' || p[r.size()] == '/') best = r.size();
  }
  return best;
}

t concat(const t& f, const Path::local& p) {
  const std::string& ps = Path::toString(p);
  if (ps.empty()) return f;
  if (isRootDir(f.s_)) return t(f.s_ + ps);
  std::string r;
  r.reserve(f.s_.size() + 1 + ps.size());
  r += f.s_;
  r += '/';
  r += ps;
  return t(std::move(r));
}

t child(const t& f, const Name::t& n) {
  std::string_view ns = Name::toString(n);
  std::string r;
  if (isRootDir(f.s_)) {
    r.reserve(f.s_.size() + ns.size());
    r += f.s_;
    r += ns;
    return t(std::move(r));
  }
  r.reserve(f.s_.size() + 1 + ns.size());
  r += f.s_;
  r += '/';
  r += ns;
  return t(std::move(r));
}

std::pair<t, Path::local> findWorkingDir(const t& f, const Path::local& p) {
  const std::string abs = concat(f, p).str();
  std::string cur = abs;
  if (Path::followLink(p)) {
    auto& d = System_impl::dispatcher();
    for (int hops = 0;; hops++) {
      if (hops == 100)
        throw Util::Transient(Pprintf::sprintf("Too many symbolic links from %s", abs));
      std::string target;
      try {
        target = d.readlink(cur);
      } catch (const Failure::SyscallError&) {
        break;  // not a link (or unreadable): the walk ends here
      }
      cur = isAbsoluteLinkTarget(target) ? target : d.fspathConcat(d.fspathDirname(cur), target);
    }
  }
  // A link to "//" is the root as well once its slashes are gone. A final
  // "." is the directory before it, whose own name is the final name: left
  // in, it would make the name empty and the directory itself the file.
  std::string stripped = Fileutil::removeTrailingSlashes(cur);
  while (stripped.ends_with("/."))
    stripped =
        Fileutil::removeTrailingSlashes(std::string_view(stripped).substr(0, stripped.size() - 2));
  if (isRootDir(cur) || stripped.empty())
    throw Util::Transient(Pprintf::sprintf("The path %s is a root directory", abs));
  std::size_t i = stripped.size();
  while (i > 0 && !isSep(stripped[i - 1])) i--;
  t dir = localString2fspath(myDirname(stripped));
  Path::local name = Path::forceLocal(Path::fromString(std::string_view(stripped).substr(i)));
  Util::debug("fspath", [&] {
    Util::msg("Os.findWorkingDir(%s,%s) = (%s,%s)\n", f.str(), Path::toString(p), dir.str(),
              Path::toString(name));
  });
  return {std::move(dir), std::move(name)};
}

std::pair<std::string, std::string> differentSuffix(const t& a, const t& b) {
  const std::string& s1 = a.str();
  const std::string& s2 = b.str();
  if (isRootDir(s1) || isRootDir(s2)) return {s1, s2};
  std::size_t shorter = std::min(s1.size(), s2.size());
  std::size_t same = 0;
  while (same < shorter && s1[s1.size() - 1 - same] == s2[s2.size() - 1 - same]) same++;
  std::size_t n = same + 1;
  auto suffix = [n](const std::string& s) -> std::string {
    if (n > s.size()) return s;
    std::size_t slash = s.rfind('/', s.size() - n);
    return slash == std::string::npos ? s : s.substr(slash + 1);
  };
  return {suffix(s1), suffix(s2)};
}

t appleDouble(const t& f) {
  if (isRootDir(f.s_)) throw Failure::InvalidArgument("Fspath.appleDouble");
  std::size_t i = f.s_.rfind('/');
  std::size_t at = i == std::string::npos ? 0 : i + 1;
  std::string r = f.s_;
  r.insert(at, "._");
  return t(std::move(r));
}

std::string toDebugString(const t& f) {
  return System::ops().fspathToDebugString(f.str());
}

std::string quotes(const t& f) {
  return Putil::quotes(f.str());
}

int compare(const t& a, const t& b) {
  int c = a.str().compare(b.str());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

t fromWire(std::string s) {
  // A peer names files on its own host only through paths it was given or
  // canonized itself; anything else is damage, refused before it reaches a
  // system call.
  if (s.empty() || std::memchr(s.data(), '\0', s.size()) != nullptr ||
      localString2fspath(s).str() != s)
    throw Marshal::Error("input_value: bad local path");
  return t(std::move(s));
}

void init() {}

}  // namespace Fspath
