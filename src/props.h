// What the program knows of a file besides its contents: permission bits,
// owner, group, modification time, Finder type and creator, and length.
// Records are read from stat results, compared only as far as the user asked
// for each property to be synchronized, applied to files and checked after.
// The archive keeps one record per path, so the record is kept small: names
// and Finder texts are interned, everything else is a few machine words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "fspath.h"
#include "osx.h"
#include "path.h"
#include "pbase/marshal.h"
#include "pbase/prefs.h"
#include "putil.h"
#include "system/system_types.h"

namespace Props {

// A text kept once for the life of the process (user and group names, Finder
// information strings): every record holding it shares one copy.
class Interned {
 public:
  Interned();
  explicit Interned(std::string_view s);
  const std::string& str() const;
  bool operator==(const Interned& o) const { return i_ == o.i_; }

 private:
  // The text's number in the table: four bytes in every record instead of
  // a pointer's eight.
  std::uint32_t i_;
};

// Permission bits and the mask of the bits that are synchronized; a mask of
// 0 means no permission information.
struct perm {
  int bits = 0;
  int mask = 0;
  bool operator==(const perm&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&perm::bits, &perm::mask}; }
};

struct IdUnset {
  bool operator==(const IdUnset&) const = default;
  static constexpr auto marshalFields() { return std::tuple{}; }
};
struct IdByName {
  Interned name;
  bool operator==(const IdByName&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&IdByName::name}; }
};
struct IdByNumber {
  int number = 0;
  bool operator==(const IdByNumber&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&IdByNumber::number}; }
};
using id = std::variant<IdUnset, IdByName, IdByNumber>;

struct Synced {
  double time = 0.0;
  bool operator==(const Synced&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&Synced::time}; }
};
struct NotSynced {
  double time = 0.0;
  bool operator==(const NotSynced&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&NotSynced::time}; }
};
using modTime = std::variant<Synced, NotSynced>;

struct t {
  ::Props::perm perm;
  id uid;
  id gid;
  modTime time = NotSynced{0.0};
  std::optional<Interned> typeCreator;
  Marshal::Int64 length;
  bool operator==(const t& o) const {
    return perm == o.perm && uid == o.uid && gid == o.gid && time == o.time &&
           typeCreator == o.typeCreator && length.value == o.length.value;
  }
  static constexpr auto marshalFields() {
    return std::tuple{&t::perm, &t::uid, &t::gid, &t::time, &t::typeCreator, &t::length};
  }
};

enum class setKind { Set, Update };

const t& dummy();
t fileDefault();
t fileSafe();
t dirDefault();
inline constexpr std::int64_t changedDirStamp = 0;

// The preference cells other subsystems read or set.
const Prefs::pref<int>& permsPref();
const Prefs::pref<bool>& dontChmod();
const Prefs::pref<bool>& syncTimes();
const Prefs::pref<bool>& numericIds();
const Prefs::pref<bool>& syncOwner();
const Prefs::pref<bool>& syncGroup();

int hash(const t& p, int h);
bool similar(const t& a, const t& b);
t override(const t& a, const t& b);
t strip(const t& p);
t diff(const t& a, const t& b);
std::string toString(const t& p);
std::string syncedPartsToString(const t& p);
t get(const System::Stats& stats, const Osx::info& info);
void set(const Fspath::t& fspath, const Path::local& path, setKind kind, const t& p);
void check(const Fspath::t& fspath, const Path::local& path, const System::Stats& stats,
           const t& p);
// Narrows the preferences for the hosts of this run.
void init(bool someHostIsRunningWindows);
bool same_time(const t& a, const t& b);
std::int64_t length(const t& p);
t setLength(const t& p, std::int64_t l);
double time(const t& p);
t setTime(const t& p, double tm);
int perms(const t& p);

std::int64_t freshDirStamp();
std::pair<t, bool> setDirChangeFlag(const t& p, std::int64_t stamp, int inode);
bool dirMarkedUnchanged(const t& p, std::int64_t stamp, int inode);

void validatePrefs();

// The parts, for tests and for callers that need one property alone.
namespace Perm {
std::string toString(const perm& p);
std::string syncedPartsToString(const perm& p);
bool similar(const perm& a, const perm& b);
}  // namespace Perm
namespace Time {
bool similar(const modTime& a, const modTime& b);
bool same(const modTime& a, const modTime& b);
double extract(const modTime& m);
}  // namespace Time

// The host's user and group databases, replaceable by tests. A lookup that
// finds nothing answers none.
struct Accounts {
  std::function<std::optional<std::string>(std::int64_t)> userName, groupName;
  std::function<std::optional<std::int64_t>(const std::string&)> userId, groupId;
};
void setAccountsForTesting(Accounts a);
// Forgets the cached name and number mappings.
void clearIdCachesForTesting();

void init();

}  // namespace Props

template <>
struct Marshal::Codec<Props::Interned> {
  static void write(Writer& w, const Props::Interned& s) { w.writeString(s.str()); }
  static void read(Reader& r, Props::Interned& s) { s = Props::Interned(r.readString()); }
};
