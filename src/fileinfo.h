// The program's stat record of a path in a replica: its kind, inode number,
// properties and resource-fork information; how symbolic links are treated;
// the fast-check stamp kept in the archive; and whether a file changed since
// an earlier record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "fspath.h"
#include "osx.h"
#include "path.h"
#include "pbase/marshal.h"
#include "pbase/prefs.h"
#include "props.h"
#include "system/dirat.h"
#include "system/system_types.h"

namespace Fileinfo {

// The names are those of the archive format.
enum class typ : std::uint8_t { ABSENT, FILE, DIRECTORY, SYMLINK };
constexpr int marshalEnumCount(typ) {
  return 4;
}
std::string type2string(typ k);

struct t {
  typ kind = typ::ABSENT;
  int inode = 0;  // the low 30 bits of the inode number
  Props::t props = Props::dummy();
  Osx::info osxInfo;
  bool operator==(const t&) const = default;
  static constexpr auto marshalFields() {
    return std::tuple{&t::kind, &t::inode, &t::props, &t::osxInfo};
  }
};

struct InodeStamp {
  int inode = 0;
  bool operator==(const InodeStamp&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&InodeStamp::inode}; }
};
struct CtimeStamp {
  double ctime = 0.0;  // always 0.0
  bool operator==(const CtimeStamp&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&CtimeStamp::ctime}; }
};
using fileStamp = std::variant<InodeStamp, CtimeStamp>;

const Prefs::pref<Prefs::boolWithDefault>& links();
const Prefs::pref<bool>& linksAux();
const Prefs::pref<bool>& ignoreInodeNumbers();

// Sets the effective link decision for this run.
void init(bool someHostIsWindowsWithoutCygwin);

// The stat record of fspath/path. scan is set by update detection: links
// named by `follow` are followed, and links are refused when not allowed.
t get(bool scan, const Fspath::t& fspath, const Path::local& path);
// The same, the entry asked of dir, the directory above path held by a
// walk, by path's final name `name`. followed, when given, is set when a
// link in the entry's place was followed.
t getAt(bool scan, const Fspath::t& fspath, const Path::local& path, const System::DirAt* dir,
        const std::string& name, bool* followed = nullptr);

struct SetDefault {
  Props::t props;
};
struct SetCopy {
  Path::local otherPath;
};
struct SetUpdate {
  Props::t old;
};
using action = std::variant<SetDefault, SetCopy, SetUpdate>;
// Applies props to the file for the action and checks that they took.
// Where a regular file is there, returns its record as that check found
// it, so that a caller looking at the file next need not ask again.
std::optional<t> set(const Fspath::t& fspath, const Path::local& path, const action& a,
                     const Props::t& props);

fileStamp stamp(const t& info);
Osx::ressStamp ressStamp(const t& info);

struct unchangedResult {
  t info;
  bool dataUnchanged = false;
  bool ressUnchanged = false;
};
unchangedResult unchanged(const Fspath::t& fspath, const Path::local& path, const t& info);
// The same for a directory held open since its record was taken, from the
// handle: the directory listed is the one compared, wherever it now is.
unchangedResult unchangedHeld(const Fspath::t& fspath, const Path::local& path, const t& info,
                              const System::DirAt& dir);

// The stat record of one of the program's own files.
t getOwn(const System::fspath& f);

// A file whose modification time lies in the second of the check may still
// change in that second without its time showing it. True when the time
// falls in that whole second, whatever fraction the file system keeps.
bool sameSecond(double mtime, double timeOfCheck);
// The pause taken after such a file is seen; tests replace it.
void pauseASecond();
void setPauseForTesting(std::function<void()> pause);

// Told of every link followed during a scan (the file watcher must watch
// its target too).
void setFollowLinkHook(std::function<void(const Path::local&)> hook);

void init();

}  // namespace Fileinfo
