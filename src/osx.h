// Mac OS X metadata of files: the resource fork and the 32 bytes of Finder
// information. No host of this program has the native attribute calls, so
// the metadata lives in AppleDouble companion files ("._" + name) that are
// read and written byte for byte in the layout Mac OS X itself uses; the
// native branch stays so that a host with the calls behaves the same way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "fingerprint.h"
#include "fspath.h"
#include "path.h"
#include "pbase/marshal.h"
#include "pbase/prefs.h"
#include "system/channel.h"

namespace Fileinfo {
enum class typ : std::uint8_t;
}

namespace Osx {

// ---- Resource-fork descriptions ----

struct NoRess {
  bool operator==(const NoRess&) const = default;
  static constexpr auto marshalFields() { return std::tuple{}; }
};
struct HfsRess {
  Marshal::Int64 length;
  bool operator==(const HfsRess& o) const { return length.value == o.length.value; }
  static constexpr auto marshalFields() { return std::tuple{&HfsRess::length}; }
};
// Where a fork lies inside its AppleDouble file.
struct Location {
  Fspath::t path;
  Marshal::Int64 offset;
  bool operator==(const Location& o) const {
    return path == o.path && offset.value == o.offset.value;
  }
  static constexpr auto marshalFields() { return std::tuple{&Location::path, &Location::offset}; }
};
// inode, mtime and ctime describe the AppleDouble file, not the data file.
struct AppleDoubleRess {
  int inode = 0;
  double mtime = 0.0;
  double ctime = 0.0;
  Marshal::Int64 length;
  Location location;
  bool operator==(const AppleDoubleRess& o) const {
    return inode == o.inode && mtime == o.mtime && ctime == o.ctime &&
           length.value == o.length.value && location == o.location;
  }
  static constexpr auto marshalFields() {
    return std::tuple{&AppleDoubleRess::inode, &AppleDoubleRess::mtime, &AppleDoubleRess::ctime,
                      &AppleDoubleRess::length, &AppleDoubleRess::location};
  }
};
using ressInfo = std::variant<NoRess, HfsRess, AppleDoubleRess>;

// What the archive keeps: the same, without the fork's location.
struct AppleDoubleStamp {
  int inode = 0;
  double mtime = 0.0;
  double ctime = 0.0;
  Marshal::Int64 length;
  std::monostate location;
  bool operator==(const AppleDoubleStamp& o) const {
    return inode == o.inode && mtime == o.mtime && ctime == o.ctime &&
           length.value == o.length.value;
  }
  static constexpr auto marshalFields() {
    return std::tuple{&AppleDoubleStamp::inode, &AppleDoubleStamp::mtime, &AppleDoubleStamp::ctime,
                      &AppleDoubleStamp::length, &AppleDoubleStamp::location};
  }
};
using ressStamp = std::variant<NoRess, HfsRess, AppleDoubleStamp>;

struct info {
  Osx::ressInfo ressInfo;
  std::string finfo;  // "F"/"D" and the Finder bytes, trailing zero bytes removed
  bool operator==(const info&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&info::ressInfo, &info::finfo}; }
};

// ---- The AppleDouble layout ----
namespace AppleDouble {

inline constexpr std::uint32_t kFinderInfoId = 9;
inline constexpr std::uint32_t kResourceForkId = 2;
inline constexpr std::uint32_t kFinderInfoOffset = 50;
inline constexpr std::uint32_t kFinderInfoEntryLength = 3760;  // Finder info and attributes
inline constexpr std::uint32_t kResourceForkOffset = 3810;
inline constexpr std::size_t kHeaderLength = 26;
inline constexpr std::size_t kEntryLength = 12;
inline constexpr std::size_t kFinderInfoLength = 32;
inline constexpr std::size_t kAttributeChunkLength = 3728;
inline constexpr std::size_t kBlankForkLength = 286;
// The fork length is a 4-byte field: a larger fork cannot be described.
inline constexpr std::int64_t kMaxForkLength = 0xFFFFFFFFLL;

struct Entry {
  std::uint32_t id = 0, offset = 0, length = 0;
  bool operator==(const Entry&) const = default;
};

// The header and its two entries, the Finder information and the attribute
// chunk: everything before the fork, kResourceForkOffset bytes.
std::string prefix(std::string_view finderInfo32, std::uint32_t forkLength);
// A valid empty resource fork, kBlankForkLength bytes.
const std::string& blankFork();
bool isBlankFork(std::string_view fork);

// Raised for a damaged file; the text is one of "bad magic number", "bad
// version", "bad finder info" or "truncated".
struct Malformed {
  std::string reason;
};
// The number of entries from the first kHeaderLength bytes.
std::uint16_t parseHeader(std::string_view first26);
Entry parseEntry(std::string_view twelve);
// The entry of that id (an id counts only when its first three bytes are
// zero); none when absent.
const Entry* find(const std::vector<Entry>& entries, std::uint32_t id);

// The finfo text of 32 Finder bytes, and the reverse.
std::string extractFinfo(bool isFile, std::string_view b32);
void insertFinfo(std::string_view finfo, std::string& b32);

}  // namespace AppleDouble

// ---- Preferences and the per-run decision ----

const Prefs::pref<Prefs::boolWithDefault>& rsrc();
// Whether resource forks and Finder information are synchronized in this run.
const Prefs::pref<bool>& rsrcAux();
bool synchronizeForks();

void init(bool someHostIsRunningMacOSX);
bool isMacOSX();

info defaultInfos(Fileinfo::typ kind);
info getFileInfos(const Fspath::t& fspath, const Path::local& path, Fileinfo::typ kind);
void setFileInfos(const Fspath::t& fspath, const Path::local& path, const std::string& finfo);

bool ressUnchanged(const ressInfo& oldInfo, const ressInfo& newInfo,
                   std::optional<double> timeOfCheck, bool dataUnchanged);
ressStamp stamp(const info& i);
std::string ressStampToString(const ressStamp& s);
Fingerprint::t ressFingerprint(const Fspath::t& fspath, const Path::local& path, const info& i);
std::int64_t ressLength(const ressInfo& r);

std::unique_ptr<Channel::In> openRessIn(const Fspath::t& fspath, const Path::local& path);
std::unique_ptr<Channel::Out> openRessOut(const Fspath::t& fspath, const Path::local& path,
                                          std::int64_t length);

// The platform calls for native Finder information; hosts of this program
// have none, and both fail with ENOSYS.
struct NativeInfo {
  std::string finderInfo;  // 32 bytes
  std::int64_t forkLength = 0;
};
NativeInfo getAttrList(const std::string& path, bool isFile);
void setAttrList(const std::string& path, const std::string& finderInfo32);

// Start-up: creates the preferences (the per-run decision is init(bool)).
void init();

}  // namespace Osx
