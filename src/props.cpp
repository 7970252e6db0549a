/*
 * Turns the result of a stat call into a record of permissions, owner, group, modification time,
 * type/creator data and length, and compares, merges, prints, applies and verifies such records.
 * Each part carries its own mark for "not synchronized", set from the preferences when the record
 * is read, and the later steps skip or ignore parts so marked. A typical path is get() on both
 * sides, similar() and diff() to find the change, override() to merge it, set() to write it and
 * check() against a fresh stat. The preferences, umask and id caches live in one process-wide
 * state, which the init() without arguments must create first.
 */
#include "props.h"

#include <cmath>
#include <map>
#include <deque>
#include <limits>
#include <unordered_map>

#include "fs.h"
#include "pbase/util.h"
#include "system/failure.h"
#include "system/hostinfo.h"

namespace Props {

// ---- Interned texts ----

namespace {
// Every text once, numbered in the order of its first use; lives as long
// as the process.
struct InternTable {
  // A deque, because appending never moves the strings already in it: the views used as keys below
  // and the references given out by Interned::str() would dangle if they moved.
  std::deque<std::string> texts;
  std::unordered_map<std::string_view, std::uint32_t> numbers;
};
InternTable& internTable() {
  static auto* table = new InternTable;
  return *table;
}
std::uint32_t intern(std::string_view s) {
  InternTable& t = internTable();
  auto i = t.numbers.find(s);
  if (i != t.numbers.end()) return i->second;
  PV_ASSERT(t.texts.size() < std::numeric_limits<std::uint32_t>::max());
  auto n = static_cast<std::uint32_t>(t.texts.size());
  t.texts.emplace_back(s);
  // The key must view the stored copy, not s, whose characters belong to the caller and may be
  // gone after this call.
  t.numbers.emplace(t.texts.back(), n);
  return n;
}
}  // namespace

Interned::Interned() : i_(intern("")) {}
Interned::Interned(std::string_view s) : i_(intern(s)) {}
const std::string& Interned::str() const {
  return internTable().texts[i_];
}

namespace {

// The same on every host: archives built on two hosts are compared.
int stringHash(std::string_view s) {
  // Unsigned, so overflow wraps in a defined way. The final mask keeps 30 bits, so the result is
  // never negative. For "ab": 97 * 19 + 98 = 1941.
  std::uint32_t h = 0;
  for (unsigned char c : s) h = h * 19u + c;
  return static_cast<int>(h & 0x3FFFFFFFu);
}

// byName serves setId() and holds successful, non-zero lookups. byNumber serves getId() and also
// holds numbers that have no name, so those are looked up once too.
struct IdCache {
  std::map<std::string, std::int64_t> byName;
  std::map<std::int64_t, id> byNumber;
};

struct State {
  Prefs::pref<int> perms;
  Prefs::pref<bool> dontchmod, numericids, owner, group, times;
  int umask = 0;
  IdCache uidCache, gidCache;
  Accounts accounts;
};
State* gState = nullptr;
State& st() {
  PV_ASSERT(gState != nullptr);
  return *gState;
}

// The mask of synchronized bits, read afresh on each call because init(bool) may narrow it after
// startup.
int M() {
  return Prefs::read(st().perms);
}

std::string absPath(const Fspath::t& fspath, const Path::local& path) {
  return Fspath::toPrintString(Fspath::concat(fspath, path));
}

}  // namespace

const Prefs::pref<int>& permsPref() {
  return st().perms;
}
const Prefs::pref<bool>& dontChmod() {
  return st().dontchmod;
}
const Prefs::pref<bool>& syncTimes() {
  return st().times;
}
const Prefs::pref<bool>& numericIds() {
  return st().numericids;
}
const Prefs::pref<bool>& syncOwner() {
  return st().owner;
}
const Prefs::pref<bool>& syncGroup() {
  return st().group;
}

// ---- Permissions ----

namespace Perm {

namespace {

// One character position of the printed form, with the text for a bit outside the mask, a clear
// bit and a set bit. An empty text makes the position vanish.
struct Column {
  int bit;
  const char* notInMask;
  const char* clear;
  const char* set;
};
// In printing order. Mode 0644 prints as "rw-r--r--" under mask 01777, as "--rw-r--r--" under
// 07777 and as "?rw-r--r--" under 0777.
constexpr Column kColumns[] = {
    {04000, "", "-", "S"}, {02000, "", "-", "s"}, {01000, "?", "", "t"}, {0400, "?", "-", "r"},
    {0200, "?", "-", "w"}, {0100, "?", "-", "x"}, {040, "?", "-", "r"},  {020, "?", "-", "w"},
    {010, "?", "-", "x"},  {04, "?", "-", "r"},   {02, "?", "-", "w"},   {01, "?", "-", "x"},
};

std::string symbols(int bits, int inMask) {
  std::string s;
  for (const Column& c : kColumns) {
    if (!(inMask & c.bit))
      s += c.notInMask;
    else if (bits & c.bit)
      s += c.set;
    else
      s += c.clear;
  }
  return s;
}

// Bits outside the mask are left out, so a difference in bits that are not synchronized does not
// change the hash.
int hash(const perm& p, int h) {
  return Putil::hash2(p.bits & p.mask, Putil::hash2(p.mask, h));
}

// Takes from b the bits that both b's mask and the preference cover, and the rest from a. With a =
// 0644, b = 0755 under mask 0111 and preference 01777, k is 0111 and the bits become 0755.
perm override(const perm& a, const perm& b) {
  int k = M() & b.mask;
  return {(a.bits & ~k) | (b.bits & k), k};
}

perm strip(const perm& p) {
  return {p.bits, p.mask & M()};
}

// The new mask marks the bits that are known on both sides and differ; mask 0 means nothing to
// change. From 0644 to 0755, both under 01777, it is 0111.
perm diff(const perm& a, const perm& b) {
  return {b.bits, (a.bits ^ b.bits) & a.mask & b.mask};
}

perm get(const System::Stats& s) {
  return {s.perm, M()};
}

// Starts with a full stop because it is appended directly to the text of the failed call.
const char* const kNotSupportedAdvice =
    ". You can use preference \"fat\",or else set preference \"perms\" to 0 and preference "
    "\"dontchmod\" to true to avoid this error";

void set(const Fspath::t& fspath, const Path::local& path, setKind kind, const perm& p) {
  // An empty mask means no change is wanted, except for setKind::Set, which applies the bits
  // regardless.
  if (p.mask == 0 && kind != setKind::Set) return;
  if (Prefs::read(st().dontchmod)) return;
  Fspath::t abs = Fspath::concat(fspath, path);
  // Noted inside the conversion, where the system error is still at hand, and read outside it,
  // where only the converted failure arrives.
  bool notSupported = false;
  try {
    Util::convertUnixErrorsToTransient("setting permissions", [&] {
      Util::debug("props", [&] {
        Util::msg("Setting permissions for %s to %s (%s)\n", Fspath::toDebugString(abs),
                  toString(perm{p.bits, M()}),
                  Pprintf::sprintf("%o/%o", static_cast<unsigned>(p.bits),
                                   static_cast<unsigned>(p.mask)));
      });
      try {
        // chmod replaces the whole mode and the mask does not filter it, so p.bits must be
        // complete, as override() makes it by filling in the other bits from its first argument.
        Fs::chmod(abs, p.bits);
      } catch (const Failure::SyscallError& e) {
        notSupported = e.error().kind == Failure::ErrorKind::Eopnotsupp;
        throw;
      }
    });
  } catch (const Util::Transient& t) {
    if (notSupported) throw Util::Transient(t.message() + kNotSupportedAdvice);
    throw;
  }
}

void check(const Fspath::t& fspath, const Path::local& path, const System::Stats& s,
           const perm& p) {
  if ((p.bits & p.mask) == (s.perm & p.mask)) return;
  // The mask suggested at the end is the current one without the bits that came out wrong. Wanted
  // 0644, found 0755, mask 01777: the difference is 0111, so 0o1666 is suggested.
  throw Util::Transient(Pprintf::sprintf(
      "Failed to set permissions of file %s to %s: the permissions was set to %s instead. The "
      "filesystem probably does not support all permission bits. If this is a FAT filesystem, "
      "you should set the \"fat\" option to true. Otherwise, you should probably set the "
      "\"perms\" option to 0o%o (or to 0 if you don't need to synchronize permissions).",
      absPath(fspath, path), syncedPartsToString(p), syncedPartsToString(perm{s.perm, p.mask}),
      static_cast<unsigned>(M() & ~(p.bits ^ s.perm))));
}

}  // namespace

std::string toString(const perm& p) {
  if (p.mask == 0) return "unknown permissions";
  // Mask 0200 is what init(bool) leaves at most when a Windows host takes part; only the owner's
  // write bit then means anything.
  if (M() == 0200) return (p.bits & 0200) ? "read-write" : "read-only";
  return symbols(p.bits, M());
}

// Prints under the record's own mask rather than the preference, so the result of diff() shows
// just the bits that change.
std::string syncedPartsToString(const perm& p) {
  if (p.mask == 0) return "unknown permissions";
  return symbols(p.bits, p.mask);
}

bool similar(const perm& a, const perm& b) {
  int m = M();
  // Both sides must know every bit of the current mask, so a record with a smaller mask is not
  // similar even if its bits agree. With the preference at 0 all records are similar.
  return (a.mask & m) == m && (b.mask & m) == m && (a.bits & m) == (b.bits & m);
}

}  // namespace Perm

// ---- Owner and group ----

namespace {

// One of the two id parts.
struct IdPart {
  // A function instead of the preference itself, since kOwner and kGroup are built before init()
  // has created the preferences.
  const Prefs::pref<bool>& (*pref)();
  const char* kindWord;
  // This and field are pointers to members: they are applied to the state and to a stat result at
  // the time of use, so the same code serves owner and group.
  IdCache State::*cache;
  std::optional<std::string> (*nameOf)(std::int64_t);
  std::optional<std::int64_t> (*numberOf)(const std::string&);
  std::int64_t System::Stats::*field;
  bool isOwner;
};

// These four wrappers go through the state on each call, so accounts replaced by
// setAccountsForTesting() take effect without touching kOwner or kGroup.
std::optional<std::string> userName(std::int64_t n) {
  return st().accounts.userName(n);
}
std::optional<std::string> groupName(std::int64_t n) {
  return st().accounts.groupName(n);
}
std::optional<std::int64_t> userId(const std::string& s) {
  return st().accounts.userId(s);
}
std::optional<std::int64_t> groupId(const std::string& s) {
  return st().accounts.groupId(s);
}

const IdPart kOwner{&syncOwner,          "user", &State::uidCache, userName, userId,
                    &System::Stats::uid, true};
const IdPart kGroup{&syncGroup,          "group", &State::gidCache, groupName, groupId,
                    &System::Stats::gid, false};

int hashId(const id& v, int h) {
  int x = -1;
  // Hashes the text and not its intern number, which depends on the order of first use in this
  // process and would differ between hosts.
  if (auto* n = std::get_if<IdByName>(&v)) x = stringHash(n->name.str());
  if (auto* n = std::get_if<IdByNumber>(&v)) x = n->number;
  return Putil::hash2(x, h);
}

bool similarId(const IdPart& part, const id& a, const id& b) {
  if (!Prefs::read(part.pref())) return true;
  // While the part is synchronized, an unset id matches nothing, not even another unset one.
  if (std::holds_alternative<IdUnset>(a) || std::holds_alternative<IdUnset>(b)) return false;
  return a == b;
}

id stripId(const IdPart& part, const id& v) {
  return Prefs::read(part.pref()) ? v : id{IdUnset{}};
}

// An unset result means "leave as it is", and setId() does nothing for it.
id diffId(const IdPart& part, const id& a, const id& b) {
  return similarId(part, a, b) ? id{IdUnset{}} : b;
}

std::string idToString(const IdPart& part, const id& v) {
  if (auto* n = std::get_if<IdByName>(&v))
    return Pprintf::sprintf(" %s=%s", part.kindWord, n->name.str());
  if (auto* n = std::get_if<IdByNumber>(&v))
    return Pprintf::sprintf(" %s=%d", part.kindWord, n->number);
  return "";
}

id getId(const IdPart& part, const System::Stats& s) {
  if (!Prefs::read(part.pref())) return IdUnset{};
  std::int64_t n = s.*part.field;
  // Id 0 is kept as a number even when names are in use, so no name in a record made here stands
  // for root.
  if (n == 0 || Prefs::read(st().numericids)) return IdByNumber{static_cast<int>(n)};
  IdCache& c = st().*part.cache;
  if (auto it = c.byNumber.find(n); it != c.byNumber.end()) return it->second;
  std::optional<std::string> name = part.nameOf(n);
  // A number without an account falls back to the number itself. This answer is cached as well.
  id v = name ? id{IdByName{Interned(*name)}} : id{IdByNumber{static_cast<int>(n)}};
  c.byNumber.emplace(n, v);
  return v;
}

// Reduces the id to a local number first; n stays -1 for an unset id, and then no chown is made.
void setId(const IdPart& part, const Fspath::t& fspath, const Path::local& path, const id& v) {
  std::int64_t n = -1;
  if (auto* num = std::get_if<IdByNumber>(&v)) n = num->number;
  if (auto* nm = std::get_if<IdByName>(&v)) {
    const std::string& s = nm->name.str();
    IdCache& c = st().*part.cache;
    if (auto it = c.byName.find(s); it != c.byName.end()) {
      n = it->second;
    } else {
      std::optional<std::int64_t> found = part.numberOf(s);
      if (!found) throw Util::Transient(Pprintf::sprintf("No %s %s", part.kindWord, s));
      // Since getId() never records id 0 by name, a name that means 0 on this host belonged to
      // another account where it was read. Going on would hand the file to root. The refusal comes
      // before the caching, so it is repeated for every file.
      if (*found == 0)
        throw Util::Transient(Pprintf::sprintf("Trying to map the non-root %s %s to %s 0",
                                               part.kindWord, s, part.kindWord));
      c.byName.emplace(s, *found);
      n = *found;
    }
  }
  if (n == -1) return;
  Fspath::t abs = Fspath::concat(fspath, path);
  Util::convertUnixErrorsToTransient("setting file ownership", [&] {
    // chown leaves an id given as -1 unchanged, so owner and group can be set by separate calls.
    if (part.isOwner)
      Fs::chown(abs, n, -1);
    else
      Fs::chown(abs, -1, n);
  });
}

}  // namespace

// ---- Modification time ----

namespace Time {

namespace {

bool timesOn() {
  return Prefs::read(st().times);
}

// Whole seconds toward zero, compared as doubles so that a damaged value
// (NaN, far out of range) gives "different" instead of undefined behaviour.
bool closeEnough(double a, double b) {
  double d = std::trunc(a) - std::trunc(b);
  // Accepts a difference of up to one second, or of one hour give or take a second. 7200.9 and
  // 3600.2 differ by 3600 after truncation and pass; a difference of 2 or 3602 does not. NaN
  // equals none of the values.
  for (double ok : {-3601.0, 3601.0, -3600.0, 3600.0, -3599.0, 3599.0, -1.0, 1.0, 0.0})
    if (d == ok) return true;
  return false;
}

bool isSynced(const modTime& m) {
  return std::holds_alternative<Synced>(m);
}

// Only the mark is hashed, not the time: similar() tolerates a second or an hour, and hashing the
// value would separate times it accepts.
int hash(const modTime& m, int h) {
  return Putil::hash2(isSynced(m) ? 1 : 0, h);
}

modTime override(const modTime& a, const modTime& b) {
  if (isSynced(b)) return b;
  // Keeps a's time for information but marks it as not synchronized, so set() will not write it.
  return NotSynced{extract(a)};
}

modTime strip(const modTime& m) {
  if (isSynced(m) && !timesOn()) return NotSynced{extract(m)};
  return m;
}

// "No change" is expressed by dropping the mark while keeping b's time, which can then still be
// displayed.
modTime diff(const modTime& a, const modTime& b) {
  if (similar(a, b)) return NotSynced{extract(b)};
  return b;
}

std::string toString(const modTime& m) {
  return Util::time2string(extract(m));
}

std::string syncedPartsToString(const modTime& m) {
  // The empty text tells the caller that prints whole records to leave out "modified at".
  if (!isSynced(m)) return "";
  double t = extract(m);
  return Pprintf::sprintf("%s (%f)", Util::time2string(t), t);
}

modTime get(const System::Stats& s) {
  double m = s.mtime.toDouble();
  // Directories and other kinds never get a synchronized time here, whatever the preference says.
  if (s.kind == System::FileKind::Regular && timesOn()) return Synced{m};
  return NotSynced{m};
}

void set(const Fspath::t& fspath, const Path::local& path, const modTime& m) {
  if (!isSynced(m)) return;
  double t = extract(m);
  Fspath::t abs = Fspath::concat(fspath, path);
  Util::convertUnixErrorsToTransient("setting modification time", [&] {
    if (Fs::canSetTime(abs)) {
      Fs::utimes(abs, t, t);
      return;
    }
    // A read-only file's time cannot be set here: make it writable for the
    // moment, and give the bits back whatever happens.
    struct RestoreBits {
      const Fspath::t& path;
      int bits;
      bool pending = true;
      // Does its work only when one of the calls below throws. The catch is needed because an
      // exception leaving a destructor during unwinding would end the program.
      ~RestoreBits() {
        if (!pending) return;
        try {
          Fs::chmod(path, bits);
        } catch (const Failure::SyscallError&) {
          // The failure on its way says more than this one.
        }
      }
    };
    // The bits are read before they are changed. If lstat fails, the guard does not exist yet and
    // the file is untouched.
    RestoreBits restore{abs, Fs::lstat(abs).perm};
    Fs::chmod(abs, 0600);
    Fs::utimes(abs, t, t);
    // Cleared before the last chmod, so that a failure there is reported to the caller instead of
    // being retried and swallowed by the destructor.
    restore.pending = false;
    Fs::chmod(abs, restore.bits);
  });
}

void check(const Fspath::t& fspath, const Path::local& path, const System::Stats& s,
           const modTime& m) {
  if (!isSynced(m)) return;
  // Marked as synchronized because similar() would otherwise call it different from m on the mark
  // alone.
  modTime now = Synced{s.mtime.toDouble()};
  if (similar(m, now)) return;
  throw Util::Transient(Pprintf::sprintf(
      "Failed to set modification time of file %s to %s: the time was set to %s instead",
      absPath(fspath, path), syncedPartsToString(m), syncedPartsToString(now)));
}

}  // namespace

double extract(const modTime& m) {
  return std::visit([](const auto& x) { return x.time; }, m);
}

bool similar(const modTime& a, const modTime& b) {
  if (!timesOn()) return true;
  bool sa = isSynced(a), sb = isSynced(b);
  if (!sa && !sb) return true;
  // A synchronized time never matches an unsynchronized one, however close the values are.
  if (sa != sb) return false;
  return closeEnough(extract(a), extract(b));
}

// Unless both times are synchronized, this compares without rounding: 10.2 and 10.7 are the same
// if both are synchronized, but not if one is unsynchronized. Exactly one hour is accepted either
// way.
bool same(const modTime& a, const modTime& b) {
  if (isSynced(a) && isSynced(b)) return similar(a, b);
  double d = extract(a) - extract(b);
  return d == 0.0 || d == 3600.0 || d == -3600.0;
}

}  // namespace Time

// ---- Type and creator ----

namespace {

using TypeCreator = std::optional<Interned>;

int hashTc(const TypeCreator& v, int h) {
  return Putil::hash2(stringHash(v ? v->str() : std::string_view()), h);
}

bool similarTc(const TypeCreator& a, const TypeCreator& b) {
  if (!Osx::synchronizeForks()) return true;
  return a == b;
}

// An empty result means no change, and set() then leaves the file's information alone.
TypeCreator diffTc(const TypeCreator& a, const TypeCreator& b) {
  if (similarTc(a, b)) return std::nullopt;
  return b;
}

std::string escaped(std::string_view s) {
  std::string out;
  // Unsigned, so that bytes above 127 give a positive number. Bytes outside printable ASCII become
  // a backslash and three decimal digits: byte 10 is written as \010 and byte 200 as \200.
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c >= 32 && c < 127) {
      out.push_back(static_cast<char>(c));
    } else {
      out += Pprintf::sprintf("\\%03d", static_cast<int>(c));
    }
  }
  return out;
}

std::string tcToString(const TypeCreator& v) {
  if (!v || v->str().empty() || v->str()[0] != 'F') return "";
  // The padding guarantees at least nine characters, so both four-byte fields below can be cut out
  // even when the stored text is short.
  std::string s = v->str() + std::string(8, '\0');
  if (s.substr(1, 8) == std::string(8, '\0')) return "";
  // Appended piece by piece: GCC 12 misreads literal + string here at -O3.
  std::string out(1, ' ');
  out.append(escaped(s.substr(1, 4)));
  out.push_back(' ');
  out.append(escaped(s.substr(5, 4)));
  return out;
}

TypeCreator getTc(const System::Stats& s, const Osx::info& info) {
  if (!Osx::synchronizeForks()) return std::nullopt;
  if (s.kind != System::FileKind::Regular && s.kind != System::FileKind::Directory)
    return std::nullopt;
  return Interned(info.finfo);
}

}  // namespace

// ---- Whole records ----

const t& dummy() {
  // Carries nothing to apply: mask 0, unset ids, an unsynchronized time and no type or creator.
  // Only setKind::Set would still act on its permissions.
  static const t* d = new t{perm{0, 0}, IdUnset{}, IdUnset{}, NotSynced{0.0}, std::nullopt, -1};
  return *d;
}

namespace {
t withPerm(int bits) {
  t p = dummy();
  // Mask -1 declares all bits known, so override() can take any of them that the preference
  // covers.
  p.perm = perm{bits, -1};
  return p;
}
bool unixHost() {
  return Util::osType() == Util::OsType::Unix;
}
}  // namespace

// On Unix the umask removes bits as for a newly created file: 0666 under umask 022 gives 0644, and
// dirDefault() turns 0777 into 0755. Elsewhere the values are fixed.
t fileDefault() {
  return withPerm(unixHost() ? (0666 & ~st().umask) : 0600);
}
t fileSafe() {
  return withPerm(unixHost() ? (0600 & ~st().umask) : 0600);
}
t dirDefault() {
  return withPerm(unixHost() ? (0777 & ~st().umask) : 0700);
}

// The order of the chain is part of the result, so changing it changes the hash of every record.
// The length is left out, as it is in similar().
int hash(const t& p, int h) {
  h = hashTc(p.typeCreator, h);
  h = Time::hash(p.time, h);
  h = hashId(p.gid, h);
  h = hashId(p.uid, h);
  return Perm::hash(p.perm, h);
}

bool similar(const t& a, const t& b) {
  return Perm::similar(a.perm, b.perm) && similarId(kOwner, a.uid, b.uid) &&
         similarId(kGroup, a.gid, b.gid) && Time::similar(a.time, b.time) &&
         similarTc(a.typeCreator, b.typeCreator);
}

// Ids, type/creator and length come from b even when unset there, while permissions and time fall
// back on a where b has nothing to say.
t override(const t& a, const t& b) {
  return {Perm::override(a.perm, b.perm), b.uid,         b.gid,
          Time::override(a.time, b.time), b.typeCreator, b.length};
}

// Type/creator and length pass through unchanged; only the parts with a preference read here are
// reduced.
t strip(const t& p) {
  return {Perm::strip(p.perm), stripId(kOwner, p.uid), stripId(kGroup, p.gid),
          Time::strip(p.time), p.typeCreator,          p.length};
}

t diff(const t& a, const t& b) {
  return {Perm::diff(a.perm, b.perm),           diffId(kOwner, a.uid, b.uid),
          diffId(kGroup, a.gid, b.gid),         Time::diff(a.time, b.time),
          diffTc(a.typeCreator, b.typeCreator), b.length};
}

std::string toString(const t& p) {
  // The length is printed through a double without decimals, left-aligned in nine columns, which
  // is why it is cast.
  return Pprintf::sprintf("modified on %s  size %-9.f %s%s%s%s", Time::toString(p.time),
                          static_cast<double>(p.length.value), Perm::toString(p.perm),
                          idToString(kOwner, p.uid), idToString(kGroup, p.gid),
                          tcToString(p.typeCreator));
}

std::string syncedPartsToString(const t& p) {
  std::string tm = Time::syncedPartsToString(p.time);
  return Pprintf::sprintf("%s%s  size %-9.f %s%s%s%s", tm.empty() ? "" : "modified at ", tm,
                          static_cast<double>(p.length.value), Perm::syncedPartsToString(p.perm),
                          idToString(kOwner, p.uid), idToString(kGroup, p.gid),
                          tcToString(p.typeCreator));
}

// Only regular files get their real size. For directories the length starts at 0 and is free to
// hold the mark written by setDirChangeFlag().
t get(const System::Stats& s, const Osx::info& info) {
  return {Perm::get(s), getId(kOwner, s), getId(kGroup, s),
          Time::get(s), getTc(s, info),   s.kind == System::FileKind::Regular ? s.size : 0};
}

// The order matters. Changing the owner can clear the set-uid and set-gid bits, so permissions
// must follow it. They also come last because they may take away the write access that the earlier
// steps need, and because Time::set() puts back the bits it found.
void set(const Fspath::t& fspath, const Path::local& path, setKind kind, const t& p) {
  setId(kOwner, fspath, path, p.uid);
  setId(kGroup, fspath, path, p.gid);
  if (p.typeCreator) Osx::setFileInfos(fspath, path, p.typeCreator->str());
  Time::set(fspath, path, p.time);
  Perm::set(fspath, path, kind, p.perm);
}

// Verifies time and permissions only; owner, group and type/creator are not compared with the stat
// result.
void check(const Fspath::t& fspath, const Path::local& path, const System::Stats& s, const t& p) {
  Time::check(fspath, path, s, p.time);
  Perm::check(fspath, path, s, p.perm);
}

void init(bool someHostIsRunningWindows) {
  // Combined with the old value by "and", so bits can only be removed and a second call with the
  // same argument changes nothing. 01777 becomes 0200 with a Windows host and stays 01777 without
  // one; -1 becomes 07777.
  int m = someHostIsRunningWindows ? 0200 : 07777;
  int old = Prefs::read(st().perms);
  Prefs::set(st().perms, old & m);
  Util::debug("props", [&] {
    Util::msg("Setting permission mask to %s (%s and %s)\n",
              Pprintf::sprintf("%o", static_cast<unsigned>(old & m)),
              Pprintf::sprintf("%o", static_cast<unsigned>(old)),
              Pprintf::sprintf("%o", static_cast<unsigned>(m)));
  });
  if (someHostIsRunningWindows) {
    Prefs::set(st().owner, false);
    Prefs::set(st().group, false);
  }
}

bool same_time(const t& a, const t& b) {
  return Time::same(a.time, b.time);
}
std::int64_t length(const t& p) {
  return p.length.value;
}
t setLength(const t& p, std::int64_t l) {
  t q = p;
  q.length = l;
  return q;
}
double time(const t& p) {
  return Time::extract(p.time);
}
t setTime(const t& p, double tm) {
  t q = p;
  // A synchronized time is left alone, as replacing it would alter what is compared and
  // propagated.
  if (!std::holds_alternative<Synced>(p.time)) q.time = NotSynced{tm};
  return q;
}
int perms(const t& p) {
  return p.perm.bits;
}

std::int64_t freshDirStamp() {
  // Milliseconds, shifted by the process id so that processes asking at the same moment get
  // different stamps. Each step of the id adds about 1414, so id 100 adds about 141421.
  double v = 1000.0 * (Util::time() + std::sqrt(2.0) * static_cast<double>(System::processId()));
  return static_cast<std::int64_t>(v);
}

// Stores a value made from stamp and inode in the length field. The flag tells whether the record
// really changed, so a caller can see that a directory already carried this mark.
std::pair<t, bool> setDirChangeFlag(const t& p, std::int64_t stamp, int inode) {
  std::int64_t v = Putil::Filesize::add(stamp, inode);
  return {setLength(p, v), p.length.value != v};
}

bool dirMarkedUnchanged(const t& p, std::int64_t stamp, int inode) {
  std::int64_t v = Putil::Filesize::add(stamp, inode);
  // Must compute the mark exactly as setDirChangeFlag() does. The value changedDirStamp never
  // counts as unchanged, even if the record holds the same number.
  return v != changedDirStamp && p.length.value == v;
}

void validatePrefs() {
  // With dontchmod, Perm::set() returns without acting, so a non-zero mask would promise bits that
  // are never written. Because perms is not 0 by default, setting dontchmod alone is refused.
  if (Prefs::read(st().dontchmod) && Prefs::read(st().perms) != 0)
    throw Util::Fatal("If the 'dontchmod' preference is set, the 'perms' preference should be 0");
}

namespace {
// This program keeps no user or group database on Windows hosts: every
// lookup there finds nothing.
Accounts hostAccounts() {
  // When a lookup finds nothing, getId() records the plain number, while setId() fails for an id
  // given by name.
  Accounts a;
  a.userName = [](std::int64_t n) -> std::optional<std::string> {
    if (!unixHost()) return std::nullopt;
    return System::userNameOfId(n);
  };
  a.groupName = [](std::int64_t n) -> std::optional<std::string> {
    if (!unixHost()) return std::nullopt;
    return System::groupNameOfId(n);
  };
  a.userId = [](const std::string& s) -> std::optional<std::int64_t> {
    if (!unixHost()) return std::nullopt;
    return System::userIdOfName(s);
  };
  a.groupId = [](const std::string& s) -> std::optional<std::int64_t> {
    if (!unixHost()) return std::nullopt;
    return System::groupIdOfName(s);
  };
  return a;
}
}  // namespace

void setAccountsForTesting(Accounts a) {
  // An empty userName selects the host's own accounts again; if it is filled, the other three
  // functions must be too. The caches are then emptied, since they hold answers from the previous
  // accounts.
  st().accounts = a.userName ? std::move(a) : hostAccounts();
  clearIdCachesForTesting();
}

void clearIdCachesForTesting() {
  st().uidCache = {};
  st().gidCache = {};
}

void init() {
  // A repeated call does nothing, so the preferences are created once and the state is never
  // replaced.
  if (gState) return;
  gState = new State;
  State& s = *gState;
  s.accounts = hostAccounts();
  s.perms = Prefs::createInt(
      {.name = "perms",
       .dflt = 01777,
       .doc = "part of the permissions which is synchronized",
       .fulldoc =
           "A mask of the permission bits that are synchronized.  The default, $0o1777$, covers "
           "every bit except set-uid and set-gid; $-1$ covers all bits.  When permissions must "
           "not be set at all, set this preference to $0$ and {\\tt dontchmod} to {\\tt true}."});
  s.dontchmod = Prefs::createBool(
      {.name = "dontchmod",
       .dflt = false,
       .doc = "!when set, never use the chmod system call",
       .fulldoc =
           "When this flag is set, Parivo never changes the permission bits of a file with the "
           "chmod call, for file systems on which that call always fails.  The {\\tt perms} "
           "preference must then be $0$."});
  s.numericids = Prefs::createBool(
      {.name = "numericids",
       .dflt = false,
       .doc = "!don't map uid/gid values by user/group names",
       .fulldoc =
           "When this flag is set, owners and groups are synchronized by number instead of by "
           "name.  The user id 0 and the group id 0 are never mapped by name, whatever this flag "
           "says."});
  Prefs::alias(s.numericids, "numericIds");
  s.owner = Prefs::createBool(
      {.name = "owner",
       .dflt = false,
       .doc = "synchronize owner",
       .fulldoc =
           "When this flag is set, the owner of every file is synchronized, by name or by number "
           "as the {\\tt numericids} preference says."});
  s.group = Prefs::createBool(
      {.name = "group",
       .dflt = false,
       .doc = "synchronize group attributes",
       .fulldoc =
           "When this flag is set, the group of every file is synchronized, by name or by number "
           "as the {\\tt numericids} preference says."});
  s.times = Prefs::createBool(
      {.name = "times",
       .dflt = false,
       .doc = "synchronize modification times",
       .fulldoc = "When this flag is set, the modification times of files (not of directories) are "
                  "propagated."});
  if (unixHost()) {
    // Read once at startup; fileDefault(), fileSafe() and dirDefault() use this value even if the
    // process changes its umask later.
    s.umask = System::currentUmask();
    Util::debug("props", [&] {
      Util::msg("Umask: %s", Pprintf::sprintf("%o", static_cast<unsigned>(s.umask)));
    });
  } else {
    Util::debug("props", [] { Util::msg("Using windows defaults for file permissions"); });
  }
}

}  // namespace Props
