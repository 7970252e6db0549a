// An absolute path on this host: a replica's root and every file under it.
// A root typed by the user is made canonical once, by asking the system
// itself (relative roots, "..", links and drive letters resolved the way
// the system sees them); relative paths are then only ever appended to it,
// so two spellings of one root cannot become two replicas.
//
// Every value keeps two invariants: '/' is the only separator (Windows
// backslashes are converted), and there is no trailing '/' except in a root
// directory ("/", and on Windows "C:/" or "//server/share/"). The Windows
// rules are chosen when called, from Util::osType(), so both are testable on
// any host.
//
// All file-system calls go through the replica dispatcher.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "name.h"
#include "path.h"
#include "pbase/marshal.h"

namespace Fspath {

class t {
 public:
  // No path yet (a decoder's target).
  t() = default;
  const std::string& str() const { return s_; }
  bool operator==(const t&) const = default;

 private:
  explicit t(std::string s) : s_(std::move(s)) {}
  friend t localString2fspath(std::string_view s);
  friend t concat(const t& f, const Path::local& p);
  friend t child(const t& f, const Name::t& n);
  friend t appleDouble(const t& f);
  friend t fromWire(std::string s);
  std::string s_;
};

// "/" everywhere; on Windows also a drive ("C:/") or a share
// ("//server/share/").
bool isRootDir(std::string_view s);

// A path string of this host as an fspath: on Windows backslashes become
// '/' and a bare share gets its final '/'; trailing '/' are dropped except
// from a root directory. Invalid argument "Os.localString2fspath" for the
// empty string.
t localString2fspath(std::string_view s);

// The directory part of a path string by this host's rules; on Windows a
// drive's top level ("C:/x") keeps the "C:/".
std::string myDirname(std::string_view s);

// The canonical absolute path of a root given by the user ("." when none).
// A missing root is accepted when its parent exists (it is created later);
// anything else that fails is fatal. The working directory is the same
// afterwards, whether or not canonization succeeded.
t canonize(const std::optional<std::string>& root);

// The length of the longest root canonized by this process that has p
// strictly below it, 0 when there is none. Files below such a root are
// reached by the replica operations of Fs through the directories
// between, never through a link among them that the user did not ask to
// follow.
std::size_t guardedRootOf(std::string_view p);

// The path joined onto the fspath: unchanged for the empty path, directly
// after a root directory, otherwise with one '/'.
t concat(const t& f, const Path::local& p);
t child(const t& f, const Name::t& n);

// Where a file is really written: the directory that holds it and its
// final name, after following the symbolic links the `follow` preference
// names (a chain of at most 99 links). Transient failures for a longer
// chain and for a path that resolves to a root directory.
std::pair<t, Path::local> findWorkingDir(const t& f, const Path::local& p);

// Short texts that tell two roots apart: each root from the component
// where they start to differ ("/u/a/doc", "/u/b/doc" give "a/doc", "b/doc").
std::pair<std::string, std::string> differentSuffix(const t& a, const t& b);

// The AppleDouble companion: "._" in front of the final name. Invalid
// argument "Fspath.appleDouble" for a root directory.
t appleDouble(const t& f);

inline const std::string& toString(const t& f) {
  return f.str();
}
inline const std::string& toPrintString(const t& f) {
  return f.str();
}
inline const std::string& toSysPath(const t& f) {
  return f.str();
}
// Non-printable bytes escaped as in a string literal.
std::string toDebugString(const t& f);
// Quoted for a command line.
std::string quotes(const t& f);
// Byte-wise.
int compare(const t& a, const t& b);

// A path received from a peer; Marshal::Error "input_value: bad local path"
// unless it is a non-empty path without NUL bytes that already keeps the
// invariants above.
t fromWire(std::string s);

void init();

}  // namespace Fspath

// A record of one field, the path string; checked when read.
template <>
struct Marshal::Codec<Fspath::t> : Marshal::RecordBlock<Fspath::t, Marshal::Codec<Fspath::t>> {
  static constexpr std::size_t kFields = 1;
  static void writeFields(Writer& w, const Fspath::t& f) { w.write(f.str()); }
  static void readFields(Reader& r, Fspath::t& f) {
    std::string s;
    r.read(s);
    f = Fspath::fromWire(std::move(s));
  }
};
