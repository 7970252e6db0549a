#include "update.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "fingerprint.h"
#include "fpcache.h"
#include "fs.h"
#include "fswatch.h"
#include "fswatchold.h"
#include "globals.h"
#include "lock.h"
#include "lwt/lwt_unix.h"
#include "osx.h"
#include "pbase/pprintf.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "pred.h"
#include "putil.h"
#include "recon.h"
#include "remote.h"
#include "system/channel.h"
#include "system/digest.h"
#include "system/failure.h"
#include "system/hostinfo.h"
#include "system/system.h"
#include "xferhint.h"

namespace Update {

// The detection walk's preferences and state, created by init().
void initWalk();
// Loading, locking and commit; the detection entry: their preferences and
// root commands.
void initArchive();
void initFind();

namespace {

struct State {
  std::unordered_map<std::string, archive> archives{7};
  std::unordered_map<std::string, Proplist::t> props{7};
  std::unordered_map<std::string, Fileinfo::t> fileInfos{7};
  std::unordered_map<std::string, std::string> headerNotes;
  bool foundArchives = true;
  std::string formatLine;
  Prefs::pref<std::string> rootsName;
  Prefs::pref<std::vector<std::string>> rootAlias;
  Prefs::pref<bool> showArchive;
  Prefs::pref<bool> dumpArchives;
  std::optional<Proplist::key<Marshal::Int64>> stampKey;
  std::optional<Proplist::key<std::string>> caseModeKey;
  std::optional<Proplist::key<updatePredicates>> predicatesKey;
  std::optional<Proplist::key<bool>> rsrcKey;
};
State* gState = nullptr;
State& st() {
  PV_ASSERT(gState != nullptr);
  return *gState;
}

void debug(const std::function<void()>& f) {
  Util::debug("update", f);
}

// Two debug lines go straight to standard error, past the message routing,
// so that they show even where no routing is installed.
void debugToStderr(const std::string& s) {
  Channel::stdErr().output(s);
  Channel::stdErr().flush();
}

constexpr std::uint32_t kLow30 = 0x3FFFFFFFu;

std::uint32_t hash2(std::uint32_t a, std::uint32_t b) {
  return (17u * a + 257u * b) & kLow30;
}

// FNV-1a over 32 bits: fixed, so archives written by one build verify on
// every other and on both word sizes.
struct Fnv {
  std::uint32_t h = 2166136261u;
  void bytes(std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
  }
  // The length first, so that two texts cannot run into each other.
  void text(std::string_view s) {
    std::uint32_t n = static_cast<std::uint32_t>(s.size());
    for (int i = 0; i < 4; ++i) {
      unsigned char c = static_cast<unsigned char>(n >> (8 * i));
      h = (h ^ c) * 16777619u;
    }
    bytes(s);
  }
};

std::uint32_t fingerprintHash(const Os::fullfingerprint& f) {
  Fnv h;
  h.text(f.data.view());
  h.text(f.ress.view());
  return h.h & kLow30;
}

std::uint32_t textHash(std::string_view s) {
  Fnv h;
  h.text(s);
  return h.h & kLow30;
}

// Removes a file unless told it is kept: no failure path leaves a partly
// written temporary file behind.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(System::fspath p) : p_(std::move(p)) {}
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  ~RemoveUnlessKept() {
    if (kept_) return;
    try {
      System::ops().unlink(p_);
    } catch (...) {
    }
  }
  void keep() { kept_ = true; }

 private:
  System::fspath p_;
  bool kept_ = false;
};

}  // namespace

// ---- Children maps ----

std::size_t NameMap::lowerBound(const Name::t& k) const {
  std::size_t lo = 0, hi = v_.size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (Name::compare(v_[mid].name, k) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void NameMap::add(const Name::t& k, ArchiveValue v) {
  std::size_t i = lowerBound(k);
  if (i < v_.size() && Name::compare(v_[i].name, k) == 0) {
    v_[i].name = k;
    v_[i].value = std::move(v);
    return;
  }
  v_.insert(v_.begin() + static_cast<std::ptrdiff_t>(i), Entry{k, std::move(v)});
}

const NameMapEntry* NameMap::findi(const Name::t& k) const {
  std::size_t i = lowerBound(k);
  if (i < v_.size() && Name::compare(v_[i].name, k) == 0) return &v_[i];
  return nullptr;
}

NameMapEntry* NameMap::findiMut(const Name::t& k) {
  std::size_t i = lowerBound(k);
  if (i < v_.size() && Name::compare(v_[i].name, k) == 0) return &v_[i];
  return nullptr;
}

const ArchiveValue& NameMap::find(const Name::t& k) const {
  const Entry* e = findi(k);
  if (!e) throw Failure::NotFound();
  return e->value;
}

void NameMap::remove(const Name::t& k) {
  std::size_t i = lowerBound(k);
  if (i < v_.size() && Name::compare(v_[i].name, k) == 0)
    v_.erase(v_.begin() + static_cast<std::ptrdiff_t>(i));
}

std::vector<NameMapEntry>::const_iterator NameMap::begin() const {
  return v_.begin();
}
std::vector<NameMapEntry>::const_iterator NameMap::end() const {
  return v_.end();
}

MyMap::validateResult<Name::t> NameMap::validate() const {
  return validateIn(Case::ops());
}

// In key order every fault lies between neighbours; an order fault is
// reported before a duplicate, as the tree validation does.
MyMap::validateResult<Name::t> NameMap::validateIn(const Case::modeOps& mode) const {
  std::optional<Name::t> dup;
  for (std::size_t i = 0; i + 1 < v_.size(); ++i) {
    int c = mode.compare(v_[i].name.str(), v_[i + 1].name.str());
    if (c > 0) return MyMap::Invalid<Name::t>{v_[i].name, v_[i + 1].name};
    if (c == 0 && !dup) dup = v_[i].name;
  }
  if (dup) return MyMap::Duplicate<Name::t>{*dup};
  return MyMap::Ok{};
}

bool NameMap::operator==(const NameMap& o) const {
  return v_ == o.v_;
}

NameMap NameMap::ofSorted(std::vector<Entry> v) {
  NameMap m;
  m.v_ = std::move(v);
  return m;
}

// ---- The archive's packed fields ----

namespace {

template <typename T>
void putBytes(unsigned char* to, const T& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(to, &v, sizeof v);
}
template <typename T>
T getBytes(const unsigned char* from) {
  T v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

// The shared parts of properties (time and length zero), numbered in the
// order of their first use; they live as long as the process. Few differ:
// a replica's files mostly share their owners and permissions.
struct SharedProps {
  struct Hash {
    std::size_t operator()(const Props::t& p) const {
      return static_cast<std::size_t>(Props::hash(p, 0));
    }
  };
  // The default properties are number 0 from the start, so that an empty
  // entry (each one read starts so) needs no look in the table.
  SharedProps() {
    byNumber.emplace_back();
    numbers.emplace(Props::t{}, 0);
  }
  std::mutex m;
  std::vector<Props::t> byNumber;
  std::unordered_map<Props::t, std::uint32_t, Hash> numbers;
};
SharedProps& sharedProps() {
  static auto* table = new SharedProps;
  return *table;
}

bool isSynced(const Props::modTime& t) {
  return std::holds_alternative<Props::Synced>(t);
}

}  // namespace

PackedProps::PackedProps(const Props::t& p) {
  Props::t shared = p;
  shared.time = isSynced(p.time) ? Props::modTime(Props::Synced{0.0})
                                 : Props::modTime(Props::NotSynced{0.0});
  shared.length = 0;
  SharedProps& t = sharedProps();
  std::uint32_t n;
  {
    std::lock_guard<std::mutex> lock(t.m);
    auto i = t.numbers.find(shared);
    if (i != t.numbers.end()) {
      n = i->second;
    } else {
      PV_ASSERT(t.byNumber.size() < std::numeric_limits<std::uint32_t>::max());
      n = static_cast<std::uint32_t>(t.byNumber.size());
      t.byNumber.push_back(shared);
      t.numbers.emplace(std::move(shared), n);
    }
  }
  putBytes(shared_, n);
  putBytes(time_, Props::Time::extract(p.time));
  putBytes(length_, p.length.value);
}

Props::t PackedProps::value() const {
  SharedProps& t = sharedProps();
  Props::t p;
  {
    std::lock_guard<std::mutex> lock(t.m);
    p = t.byNumber[getBytes<std::uint32_t>(shared_)];
  }
  double tm = getBytes<double>(time_);
  if (isSynced(p.time))
    p.time = Props::Synced{tm};
  else
    p.time = Props::NotSynced{tm};
  p.length = getBytes<std::int64_t>(length_);
  return p;
}

bool PackedProps::operator==(const PackedProps& o) const {
  // The same shared part has the same number; times compare as numbers.
  return std::memcmp(shared_, o.shared_, sizeof shared_) == 0 &&
         getBytes<double>(time_) == getBytes<double>(o.time_) &&
         std::memcmp(length_, o.length_, sizeof length_) == 0;
}

namespace {
std::string rareKey(const Fingerprint::t& f) {
  return f.bytes();
}
std::string rareKey(const double& d) {
  return std::string(reinterpret_cast<const char*>(&d), sizeof d);
}
std::string rareKey(const Osx::ressStamp& s) {
  return Marshal::to_string(s);
}

// The table of one kind of rare value: each value once, known by its bytes
// (so that it reads back exactly as given: a -0.0 stays a -0.0), with the
// number of its holders; a value no entry holds any more is dropped and
// its number used again. The values kept from the start hold the first
// numbers and are never counted nor dropped.
template <typename T>
struct RareTable {
  explicit RareTable(std::vector<T> keptValues) : kept(static_cast<std::uint32_t>(keptValues.size())) {
    for (T& v : keptValues) {
      std::string key = rareKey(v);
      values.emplace_back(std::move(v));
      holders.push_back(0);
      keys.push_back(key);
      numbers.emplace(std::move(key), static_cast<std::uint32_t>(values.size()));
    }
  }
  bool isKept(std::uint32_t n) const { return n <= kept; }
  const std::uint32_t kept;
  std::mutex m;
  std::vector<std::optional<T>> values;  // by number - 1
  std::vector<std::uint32_t> holders;
  std::vector<std::string> keys;
  std::vector<std::uint32_t> unused;
  std::unordered_map<std::string, std::uint32_t> numbers;
};
template <typename T>
std::vector<T> keptRareValues() {
  return {};
}
// The empty fingerprint is the data of every entry before its value is
// read in (see PackedFingerprint's default).
constexpr std::uint32_t kEmptyFingerprintNumber = 1;
template <>
std::vector<Fingerprint::t> keptRareValues<Fingerprint::t>() {
  return {Fingerprint::t{}};
}
template <typename T>
RareTable<T>& rareTable() {
  static auto* t = new RareTable<T>(keptRareValues<T>());  // lives as long as the process
  return *t;
}
}  // namespace

template <typename T>
RareRef<T>::RareRef(const T& v) {
  RareTable<T>& t = rareTable<T>();
  std::string key = rareKey(v);
  std::lock_guard<std::mutex> lock(t.m);
  std::uint32_t n;
  auto i = t.numbers.find(key);
  if (i != t.numbers.end()) {
    n = i->second;
    if (!t.isKept(n)) ++t.holders[n - 1];
  } else {
    if (!t.unused.empty()) {
      n = t.unused.back();
      t.unused.pop_back();
      t.values[n - 1] = v;
      t.holders[n - 1] = 1;
      t.keys[n - 1] = key;
    } else {
      PV_ASSERT(t.values.size() < std::numeric_limits<std::uint32_t>::max() - 1);
      t.values.emplace_back(v);
      t.holders.push_back(1);
      t.keys.push_back(key);
      n = static_cast<std::uint32_t>(t.values.size());
    }
    t.numbers.emplace(std::move(key), n);
  }
  putBytes(n_, n);
}

template <typename T>
RareRef<T>::RareRef(const RareRef& o) {
  std::memcpy(n_, o.n_, sizeof n_);
  auto n = getBytes<std::uint32_t>(n_);
  RareTable<T>& t = rareTable<T>();
  if (n != 0 && !t.isKept(n)) {
    std::lock_guard<std::mutex> lock(t.m);
    ++t.holders[n - 1];
  }
}

template <typename T>
RareRef<T>::RareRef(RareRef&& o) noexcept {
  std::memcpy(n_, o.n_, sizeof n_);
  putBytes(o.n_, std::uint32_t{0});
}

template <typename T>
RareRef<T>& RareRef<T>::operator=(const RareRef& o) {
  if (this != &o) *this = RareRef(o);
  return *this;
}

template <typename T>
RareRef<T>& RareRef<T>::operator=(RareRef&& o) noexcept {
  if (this != &o) {
    drop();
    std::memcpy(n_, o.n_, sizeof n_);
    putBytes(o.n_, std::uint32_t{0});
  }
  return *this;
}

template <typename T>
RareRef<T>::~RareRef() {
  drop();
}

template <typename T>
void RareRef<T>::drop() {
  auto n = getBytes<std::uint32_t>(n_);
  if (n == 0) return;
  RareTable<T>& t = rareTable<T>();
  if (t.isKept(n)) {
    putBytes(n_, std::uint32_t{0});
    return;
  }
  std::lock_guard<std::mutex> lock(t.m);
  if (--t.holders[n - 1] == 0) {
    t.numbers.erase(t.keys[n - 1]);
    t.keys[n - 1].clear();
    t.values[n - 1].reset();
    t.unused.push_back(n);
  }
  putBytes(n_, std::uint32_t{0});
}

template <typename T>
bool RareRef<T>::sameNumber(const RareRef& o) const {
  return std::memcmp(n_, o.n_, sizeof n_) == 0;
}

template <typename T>
RareRef<T> RareRef<T>::kept(std::uint32_t n) {
  PV_ASSERT(n != 0 && rareTable<T>().isKept(n));
  RareRef r;
  putBytes(r.n_, n);
  return r;
}

template <typename T>
bool RareRef<T>::present() const {
  return getBytes<std::uint32_t>(n_) != 0;
}

template <typename T>
T RareRef<T>::get() const {
  auto n = getBytes<std::uint32_t>(n_);
  PV_ASSERT(n != 0);
  RareTable<T>& t = rareTable<T>();
  std::lock_guard<std::mutex> lock(t.m);
  return *t.values[n - 1];
}

template class RareRef<Fingerprint::t>;
template class RareRef<double>;
template class RareRef<Osx::ressStamp>;

PackedFingerprint::PackedFingerprint()
    : other_(RareRef<Fingerprint::t>::kept(kEmptyFingerprintNumber)) {}

PackedFingerprint::PackedFingerprint(const Os::fullfingerprint& f) {
  std::string_view d = f.data.view();
  if (d.size() == sizeof digest_)
    std::memcpy(digest_, d.data(), sizeof digest_);
  else if (d.empty())
    other_ = RareRef<Fingerprint::t>::kept(kEmptyFingerprintNumber);
  else
    other_ = RareRef<Fingerprint::t>(f.data);
  if (!(f.ress == Fingerprint::dummy())) ress_ = RareRef<Fingerprint::t>(f.ress);
}

Os::fullfingerprint PackedFingerprint::value() const {
  Fingerprint::t data =
      other_.present()
          ? other_.get()
          : Fingerprint::ofDigest(std::string(reinterpret_cast<const char*>(digest_), sizeof digest_));
  return Os::fullfingerprint{std::move(data), ress_.present() ? ress_.get() : Fingerprint::dummy()};
}

PackedStamp::PackedStamp(const Fileinfo::fileStamp& s) {
  if (const auto* i = std::get_if<Fileinfo::InodeStamp>(&s))
    putBytes(inode_, std::int32_t{i->inode});
  else
    ctime_ = RareRef<double>(std::get<Fileinfo::CtimeStamp>(s).ctime);
}

Fileinfo::fileStamp PackedStamp::value() const {
  if (ctime_.present()) return Fileinfo::CtimeStamp{ctime_.get()};
  return Fileinfo::InodeStamp{getBytes<std::int32_t>(inode_)};
}

RessStampBox::RessStampBox(const Osx::ressStamp& s) {
  if (!std::holds_alternative<Osx::NoRess>(s)) s_ = RareRef<Osx::ressStamp>(s);
}

Osx::ressStamp RessStampBox::value() const {
  return s_.present() ? s_.get() : Osx::ressStamp{Osx::NoRess{}};
}

std::string archive2string(const archive& a) {
  static const char* const texts[] = {"NoArchive", "ArchiveDir", "ArchiveFile", "ArchiveSymlink"};
  return texts[a.index()];
}

// ---- Stores ----

const archive& getArchive(const std::string& globalName) {
  auto i = st().archives.find(globalName);
  if (i == st().archives.end()) throw Failure::NotFound();
  return i->second;
}

archive& archiveForUpdate(const std::string& globalName) {
  auto i = st().archives.find(globalName);
  if (i == st().archives.end()) throw Failure::NotFound();
  return i->second;
}

namespace {
void debugSettingArchive(const std::string& globalName) {
  if (Trace::enabled("update"))
    debugToStderr(Pprintf::sprintf("Setting archive for %s\n", globalName));
}
}  // namespace

void setArchiveLocal(const std::string& globalName, archive a) {
  debugSettingArchive(globalName);
  st().archives[globalName] = std::move(a);
}

const Proplist::t& getArchiveProps(const std::string& globalName) {
  auto i = st().props.find(globalName);
  if (i == st().props.end()) throw Failure::NotFound();
  return i->second;
}

void setArchivePropsLocal(const std::string& globalName, Proplist::t props) {
  st().props[globalName] = std::move(props);
}

std::optional<Fileinfo::t> getArchiveFileInfo(const std::string& globalName) {
  auto i = st().fileInfos.find(globalName);
  if (i == st().fileInfos.end()) return std::nullopt;
  return i->second;
}

void setArchiveFileInfo(const std::string& globalName, const Fileinfo::t& info) {
  st().fileInfos[globalName] = info;
}

void removeArchiveFileInfo(const std::string& globalName) {
  st().fileInfos.erase(globalName);
}

std::optional<std::string> headerMismatch(const std::string& globalName) {
  auto i = st().headerNotes.find(globalName);
  if (i == st().headerNotes.end()) return std::nullopt;
  return i->second;
}

bool foundArchives() {
  return st().foundArchives;
}
void setFoundArchives(bool b) {
  st().foundArchives = b;
}

const Proplist::key<Marshal::Int64>& unchangedDirStampKey() {
  return *st().stampKey;
}
const Proplist::key<std::string>& caseModeKey() {
  return *st().caseModeKey;
}
const Proplist::key<updatePredicates>& updatePredicatesKey() {
  return *st().predicatesKey;
}
const Proplist::key<bool>& rsrcPrefKey() {
  return *st().rsrcKey;
}

// ---- Names ----

const std::string& formatLine() {
  return st().formatLine;
}

const Prefs::pref<std::string>& rootsNamePref() {
  return st().rootsName;
}
const Prefs::pref<std::vector<std::string>>& rootAliasPref() {
  return st().rootAlias;
}
const Prefs::pref<bool>& showArchivePref() {
  return st().showArchive;
}
const Prefs::pref<bool>& dumpArchivesPref() {
  return st().dumpArchives;
}

std::string root2stringOrAlias(const Common::root& r) {
  std::string s = Common::root2string(r);
  std::optional<std::string> result;
  for (const std::string& entry : Prefs::read(st().rootAlias)) {
    std::vector<std::string> pieces = Util::splitIntoWordsByString(entry, " -> ");
    if (pieces.size() != 2)
      throw Util::Fatal(
          Pprintf::sprintf("rootalias %s should be two strings separated by ' -> '", entry));
    if (!result && Util::trimWhitespace(pieces[0]) == s) result = Util::trimWhitespace(pieces[1]);
  }
  if (!result) return s;
  Util::debug("rootalias",
              [&] { Util::msg("Canonical root name %s is aliased to %s\n", s, *result); });
  return *result;
}

std::string thisRootsGlobalName(const Fspath::t& root) {
  return root2stringOrAlias(Common::root{Common::RemoteHost{Os::myCanonicalHostName()}, root});
}

std::string rootsNameOf(const std::vector<Common::root>& roots, const std::string& thisHost) {
  std::vector<std::string> texts;
  for (Common::root r : Common::sortRoots(roots)) {
    if (std::holds_alternative<Common::LocalHost>(r.host)) r.host = Common::RemoteHost{thisHost};
    texts.push_back(root2stringOrAlias(r));
  }
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + texts[i];
  return out;
}

void storeRootsName(const std::vector<Common::root>& installedRoots) {
  Prefs::set(st().rootsName, rootsNameOf(installedRoots, Os::myCanonicalHostName()));
}

const std::string& getRootsName() {
  return Prefs::read(st().rootsName);
}

namespace {
std::string fullHash(const std::string& globalName, const std::string& rootsName) {
  std::string s = Pprintf::sprintf("%s;%s;%d", globalName, rootsName, kArchiveFormat);
  return Digest::toHex(Digest::string(s));
}
std::size_t hashLength() {
  return Util::osType() == Util::OsType::Win32 ? 6 : 32;
}
}  // namespace

std::string archiveHashOf(const std::string& globalName, const std::string& rootsName) {
  return fullHash(globalName, rootsName).substr(0, hashLength());
}

std::string archiveHash(const Fspath::t& root) {
  std::string g = thisRootsGlobalName(root);
  std::string d = fullHash(g, getRootsName());
  Util::debug("update+", [&] { Util::msg("Archive name is %s; hashcode is %s\n", g, d); });
  if (Prefs::read(st().showArchive)) Util::msg("Archive name is %s; hashcode is %s\n", g, d);
  return d.substr(0, hashLength());
}

namespace {
std::string archiveFileName(const std::string& hash, archiveKind kind) {
  static const char* const prefixes[] = {"ar", "tm", "sc", "lk", "fp"};
  return prefixes[static_cast<int>(kind)] + hash;
}
}  // namespace

std::pair<std::string, std::string> archiveName(const Fspath::t& root, archiveKind kind) {
  std::string hash = archiveHash(root);
  std::string g = thisRootsGlobalName(root);
  return {archiveFileName(hash, kind), g};
}

std::string verboseArchiveName(const std::string& globalName) {
  return Pprintf::sprintf("Archive for root %s synchronizing roots %s", globalName, getRootsName());
}

// ---- Checksum ----

namespace {

class Checker {
 public:
  explicit Checker(const Case::modeOps& mode) : mode_(mode) {}

  std::uint32_t run(const archive& a, std::uint32_t h) {
    switch (a.index()) {
      case 0:
        return 135;
      case 1: {
        const ArchiveDir& d = std::get<ArchiveDir>(a);
        validate(d.children);
        h = static_cast<std::uint32_t>(Props::hash(d.props, static_cast<int>(h & kLow30)));
        for (const NameMapEntry& e : d.children) {
          path_.push_back(&e.name);
          std::uint32_t child = run(e.value.a, h);
          path_.pop_back();
          h = hash2(static_cast<std::uint32_t>(mode_.hash(e.name.str())), child);
        }
        return h;
      }
      case 2: {
        const ArchiveFile& f = std::get<ArchiveFile>(a);
        std::uint32_t p =
            static_cast<std::uint32_t>(Props::hash(f.props, static_cast<int>(h & kLow30)));
        return hash2(fingerprintHash(f.fingerprint), p);
      }
      default:
        return hash2(textHash(std::get<ArchiveSymlink>(a).target), h);
    }
  }

  void setPath(const std::vector<Name::t>& reversed) {
    for (auto i = reversed.rbegin(); i != reversed.rend(); ++i) path_.push_back(&*i);
  }

 private:
  std::string pathText() const {
    std::string s;
    for (const Name::t* n : path_) {
      s += s.empty() ? "" : "/";
      s += n->str();
    }
    return s;
  }
  void validate(const NameMap& m) {
    auto r = m.validateIn(mode_);
    if (auto* d = std::get_if<MyMap::Duplicate<Name::t>>(&r))
      throw Util::Fatal(Pprintf::sprintf("Corrupted archive: the file %s occurs twice in path %s",
                                         d->key.str(), pathText()));
    if (auto* i = std::get_if<MyMap::Invalid<Name::t>>(&r))
      throw Util::Fatal(Pprintf::sprintf(
          "Corrupted archive: the files %s and %s are not correctely ordered in directory %s",
          i->smaller.str(), i->larger.str(), pathText()));
  }

  const Case::modeOps& mode_;
  std::vector<const Name::t*> path_;
};

}  // namespace

std::uint32_t checkArchive(bool /*top*/, const std::vector<Name::t>& reversedPath, const archive& a,
                           std::uint32_t h) {
  Checker c(Case::ops());
  c.setPath(reversedPath);
  return c.run(a, h);
}

std::uint32_t checksum(const archive& a) {
  return checkArchive(true, {}, a, 0);
}

std::uint32_t checksumInMode(const archive& a, const Case::modeOps& mode) {
  return Checker(mode).run(a, 0);
}

bool archivesIdentical(const std::vector<answer>& answers) {
  if (answers.empty()) return true;
  if (!answers.front()) return false;
  for (const answer& x : answers)
    if (x != answers.front()) return false;
  return true;
}

// ---- Files ----

namespace {

// The layout of the body, stated once: written from a borrowed archive,
// read into an owned one.
template <typename A>
using bodyOf = std::tuple<A, std::uint32_t, std::string>;

void writeArchiveFile(Channel::Out& out, const std::string& globalName,
                      const std::string& writtenAt, const archive& a, std::uint32_t checksum,
                      const std::string& magic, const Proplist::t& props) {
  out.output(formatLine());
  out.output("\n");
  out.output(verboseArchiveName(globalName));
  out.output("\n");
  out.output(Pprintf::sprintf("Written at %s - %s mode\n", writtenAt, Case::ops().modeDesc()));
  Marshal::to_channel(out,
                      bodyOf<std::reference_wrapper<const archive>>(std::cref(a), checksum, magic));
  out.outputChar('\0');
  Marshal::to_channel(out, props);
}

[[noreturn]] void damaged(const std::string& why) {
  throw Util::Fatal(Pprintf::sprintf(
      "Archive file seems damaged (%s): throw away archives on both machines and try again", why));
}

// The header lines are short (the longest names two roots); a file whose
// first bytes hold no line break is not read whole into memory to find out.
constexpr std::size_t kMaxHeaderLine = 65536;

std::string readLine(Channel::In& in) {
  std::string line;
  try {
    for (;;) {
      char c = in.inputChar();
      if (c == '\n') return line;
      if (line.size() == kMaxHeaderLine) damaged("a header line is too long");
      line += c;
    }
  } catch (const Failure::EndOfFile&) {
    damaged("the file ends before its archive");
  }
}

std::optional<loaded> readArchiveFile(Channel::In& in, const std::string& globalName) {
  std::string line = readLine(in);
  if (line != formatLine()) {
    st().headerNotes[globalName] = Pprintf::sprintf(
        "it is in another format (its first line is '%s', not '%s')", line, formatLine());
    Util::warn(Pprintf::sprintf(
        "Archive format mismatch: found\n '%s'\nbut expected\n '%s'.\nI will delete the old "
        "archive and start from scratch.\n",
        line, formatLine()));
    return std::nullopt;
  }
  line = readLine(in);
  std::string expected = verboseArchiveName(globalName);
  if (line != expected) {
    st().headerNotes[globalName] = Pprintf::sprintf(
        "it was written for another root or pair of roots (its second line is '%s', not '%s')",
        line, expected);
    Util::warn(Pprintf::sprintf(
        "Archive mismatch: found\n '%s'\nbut expected\n '%s'.\nI will delete the old archive and "
        "start from scratch.\n",
        line, expected));
    return std::nullopt;
  }
  readLine(in);
  loaded l;
  try {
    auto b = Marshal::from_channel_in_pieces<bodyOf<archive>>(in);
    l.a = std::move(std::get<0>(b));
    l.checksum = std::get<1>(b);
    l.magic = std::move(std::get<2>(b));
  } catch (const Marshal::Error& e) {
    damaged(e.message());
  } catch (const Failure::EndOfFile&) {
    damaged("the file ends inside its archive");
  }
  try {
    in.inputChar();
    l.props = Marshal::from_channel<Proplist::t>(in);
  } catch (const Failure::EndOfFile&) {
    // Written by an older program, without the property list.
    l.props = Proplist::empty();
  } catch (const Marshal::Error& e) {
    damaged(e.message());
  }
  // The stored checksum says what the writer meant to store; an archive
  // that no longer matches it was changed on the way and must not be
  // trusted. It is computed in the mode the archive was made in (the case
  // mode check that follows a load deals with a change of mode); an older
  // writer's mode is unknown, and its checksum cannot be checked.
  if (const Case::modeOps* mode = modeOfDescription(archiveMode(l.magic))) {
    if (checksumInMode(l.a, *mode) != l.checksum)
      damaged("its contents do not match their checksum");
  }
  return l;
}

}  // namespace

std::string archiveFileBytes(const std::string& globalName, const std::string& writtenAt,
                             const archive& a, std::uint32_t checksum, const std::string& magic,
                             const Proplist::t& props) {
  auto into = std::make_shared<std::string>();
  Channel::Out out(std::make_unique<Channel::StringSink>(into));
  writeArchiveFile(out, globalName, writtenAt, a, checksum, magic, props);
  out.close();
  return *into;
}

void storeArchiveLocal(const System::fspath& file, const std::string& globalName, const archive& a,
                       std::uint32_t checksum, const std::string& magic, const Proplist::t& props) {
  debug([&] { Util::msg("Saving archive in %s\n", file); });
  Util::convertUnixErrorsToFatal("saving archive", [&] {
    System::FullOps& ops = System::ops();
    // Written beside the file and renamed over it once it is on the disk,
    // so that a crash or a power cut at any moment leaves a whole archive,
    // old or new, and never a truncated one.
    System::fspath tmp = ops.fspathAddSuffixToFinalName(file, ".tmp");
    RemoveUnlessKept guard(tmp);
    {
      auto out = ops.open_out_gen({System::ChannelOpenFlag::WrOnly, System::ChannelOpenFlag::Create,
                                   System::ChannelOpenFlag::Trunc, System::ChannelOpenFlag::Binary},
                                  0600, tmp);
      writeArchiveFile(*out, globalName, Util::time2string(Util::time()), a, checksum, magic,
                       props);
      out->close();
    }
    ops.fsync(tmp);
    ops.rename(tmp, file);
    guard.keep();
    ops.fsync(ops.fspathDirname(file));
  });
}

std::optional<loaded> loadArchiveLocal(const System::fspath& file, const std::string& globalName) {
  debug([&] { Util::msg("Loading archive from %s\n", file); });
  st().headerNotes.erase(globalName);
  return Util::convertUnixErrorsToFatal("loading archive", [&]() -> std::optional<loaded> {
    if (!System::ops().file_exists(file)) {
      debug([&] { Util::msg("Archive %s not found\n", file); });
      return std::nullopt;
    }
    auto in = System::ops().open_in_bin(file);
    std::optional<loaded> l = readArchiveFile(*in, globalName);
    in->close();
    return l;
  });
}

// ---- Case modes ----

std::string commitMagic() {
  std::string magic = Case::ops().modeDesc();
  magic += '\0';
  magic += Pprintf::sprintf("%.f.%d", Util::time(), System::processId());
  return magic;
}

std::string archiveMode(const std::string& magic) {
  if (magic.empty()) return Case::ops().modeDesc();
  std::size_t z = magic.find('\0');
  if (z != std::string::npos) return magic.substr(0, z);
  if (Case::ops().mode() == 3) return "some non-Unicode";
  return Case::ops().modeDesc();
}

const Case::modeOps* modeOfDescription(const std::string& desc) {
  for (const Case::modeOps* m : {&Case::sensitive(), &Case::latin1Insensitive(),
                                 &Case::unicodeSensitive(), &Case::unicodeInsensitive()})
    if (m->modeDesc() == desc) return m;
  return nullptr;
}

caseModeVerdict caseModeCheck(const std::string& recordedMode) {
  if (recordedMode == Case::ops().modeDesc()) return caseModeVerdict::Same;
  if (recordedMode == Case::caseSensitiveModeDesc) return caseModeVerdict::Convert;
  return caseModeVerdict::Incompatible;
}

std::string incompatibleCaseModesText(
    const std::string& current, const std::string& recorded,
    const std::vector<std::pair<std::string, std::string>>& archivesAndHosts) {
  std::vector<std::string> lines = {
      "Warning: incompatible case sensitivity settings.",
      Pprintf::sprintf("Parivo is currently in %s mode,", current),
      Pprintf::sprintf("while the archives were created in %s mode.", recorded),
      "You should either change Parivo's setup or delete",
      "the following archives from the .parivo directories:"};
  for (const auto& [file, host] : archivesAndHosts)
    lines.push_back(Pprintf::sprintf("    archive %s on host %s", file, host));
  lines.push_back("(or invoke Parivo once with -ignorearchives flag).");
  lines.push_back("Then, try again.");
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

archive convertToCurrentCaseMode(const archive& a) {
  const ArchiveDir* d = std::get_if<ArchiveDir>(&a);
  if (!d) return a;
  std::vector<NameMapEntry> kept;
  for (const NameMapEntry& e : d->children)
    if (!Name::badEncoding(e.name)) kept.push_back(e);
  // Names that are one name in the new mode all go: no surviving entry
  // could say which of the files it stood for.
  std::stable_sort(kept.begin(), kept.end(), [](const NameMapEntry& x, const NameMapEntry& y) {
    return Name::compare(x.name, y.name) < 0;
  });
  std::vector<NameMapEntry> out;
  for (std::size_t i = 0; i < kept.size();) {
    std::size_t j = i + 1;
    while (j < kept.size() && Name::compare(kept[i].name, kept[j].name) == 0) ++j;
    if (j == i + 1) out.push_back({kept[i].name, convertToCurrentCaseMode(kept[i].value.a)});
    i = j;
  }
  return ArchiveDir{d->props, NameMap::ofSorted(std::move(out))};
}

void makeCaseSensitive(const std::string& globalName) {
  auto i = st().archives.find(globalName);
  if (i != st().archives.end()) i->second = convertToCurrentCaseMode(i->second);
  Proplist::t props;
  if (auto p = st().props.find(globalName); p != st().props.end()) props = p->second;
  props = Proplist::add(caseModeKey(), Case::ops().modeDesc(), props);
  props = Proplist::add(unchangedDirStampKey(), Marshal::Int64(Props::freshDirStamp()), props);
  st().props[globalName] = std::move(props);
}

// ---- Debug output ----

namespace {

void show(const archive& a, int indent, std::string& out) {
  switch (a.index()) {
    case 0:
      out += "No archive\n";
      return;
    case 1: {
      const ArchiveDir& d = std::get<ArchiveDir>(a);
      out += "Directory, " + Props::syncedPartsToString(d.props) + "\n";
      for (const NameMapEntry& e : d.children) {
        out += std::string(indent + 1, ' ');
        out += e.name.str();
        out += " -> \n";
        out += std::string(indent + 2, ' ');
        show(e.value.a, indent + 2, out);
      }
      return;
    }
    case 2: {
      const ArchiveFile& f = std::get<ArchiveFile>(a);
      out += "File, " + Props::syncedPartsToString(f.props) + "   " +
             Os::fullfingerprint_to_string(f.fingerprint) + "\n";
      return;
    }
    default:
      out += "Symbolic link: " + std::get<ArchiveSymlink>(a).target + "\n";
  }
}

}  // namespace

std::string showArchive(const archive& a) {
  std::string out;
  show(a, 0, out);
  return out;
}

void dumpArchiveLocal(const Fspath::t& root) {
  std::string g = thisRootsGlobalName(root);
  std::string file = Util::fileInHomeDir("parivo.dump");
  if (Trace::enabled("update"))
    debugToStderr(Pprintf::sprintf("Dumping archive into `%s'\n", file));
  archive a = NoArchive{};
  if (auto i = st().archives.find(g); i != st().archives.end()) a = i->second;
  Util::convertUnixErrorsToFatal("dumping archive", [&] {
    auto out = System::ops().open_out_gen(
        {System::ChannelOpenFlag::WrOnly, System::ChannelOpenFlag::Create,
         System::ChannelOpenFlag::Trunc},
        0600, file);
    out->output(Pprintf::sprintf("Contents of archive for %s\n", g));
    out->output(Pprintf::sprintf("Written at %s\n\n", Util::time2string(Util::time())));
    out->output(showArchive(a));
    out->close();
  });
}

void init() {
  if (gState) return;
  gState = new State;
  State& s = *gState;
  s.formatLine = Pprintf::sprintf("Parivo archive format %d", kArchiveFormat);
  s.stampKey = Proplist::register_<Marshal::Int64>("unchanged directory stamp");
  s.caseModeKey = Proplist::register_<std::string>("case mode");
  s.predicatesKey = Proplist::register_<updatePredicates>("update predicates");
  s.rsrcKey = Proplist::register_<bool>("rsrc pref");
  s.rootsName =
      Prefs::createString({.name = "rootsName", .dflt = "", .doc = "*Canonical root names"});
  s.rootAlias = Prefs::createStringList(
      {.name = "rootalias",
       .doc = "!register alias for canonical root names",
       .fulldoc = "When calculating the name of the archive files for a given pair of roots, "
                  "Parivo replaces any root that matches the left-hand side of any rule with the "
                  "corresponding right-hand side."});
  s.showArchive = Prefs::createBool(
      {.name = "showarchive",
       .dflt = false,
       .doc = "!show 'true names' (for rootalias) of roots and archive",
       .fulldoc = "When this preference is set, Parivo will print the 'true names' of the roots, "
                  "in the same form as is expected by the {\\tt rootalias} preference."});
  Prefs::alias(s.showArchive, "showArchiveName");
  s.dumpArchives = Prefs::createBool(
      {.name = "dumparchives",
       .dflt = false,
       .doc = "*dump contents of archives just after loading",
       .fulldoc =
           "When this preference is set, Parivo will create a file parivo.dump on each host, "
           "containing a text summary of the archive, immediately after loading it."});
  initWalk();
  initArchive();
  initFind();
}

}  // namespace Update

// ---- The children map's layout ----

namespace {

void writeTree(Marshal::Writer& w, const Update::NameMap& m, std::size_t lo, std::size_t hi,
               int& height) {
  if (lo == hi) {
    w.writeInt(0);
    height = 0;
    return;
  }
  std::size_t mid = lo + (hi - lo) / 2;
  const Update::NameMapEntry& e = *(m.begin() + static_cast<std::ptrdiff_t>(mid));
  int hl = 0, hr = 0;
  w.writeBlock(0, 5);
  writeTree(w, m, lo, mid, hl);
  w.write(e.name);
  w.write(e.value);
  writeTree(w, m, mid + 1, hi, hr);
  height = std::max(hl, hr) + 1;
  w.writeInt(height);
}

// One subtree of a map being read, its bindings appended in key order.
struct SubTree {
  std::vector<Update::NameMapEntry>* out;
};

}  // namespace

template <>
struct Marshal::Codec<SubTree> {
  static void write(Writer&, const SubTree&) { PV_ASSERT(false); }
  static void read(Reader& r, SubTree& t) {
    if (r.peekKind() == Reader::Kind::Int) {
      if (r.readInt() != 0) Reader::illFormed();
      return;
    }
    r.expectBlock(0, 5);
    r.read(t);
    Update::NameMapEntry e;
    r.read(e.name);
    r.read(e.value);
    t.out->push_back(std::move(e));
    r.read(t);
    // The height: the depth of what was read is the reader's to bound, and
    // the order of the keys is checked with the checksum.
    r.readInt();
  }
};

void Marshal::Codec<Update::NameMap>::write(Writer& w, const Update::NameMap& m) {
  int h = 0;
  writeTree(w, m, 0, m.size(), h);
}

void Marshal::Codec<Update::NameMap>::read(Reader& r, Update::NameMap& m) {
  std::vector<Update::NameMapEntry> out;
  SubTree t{&out};
  r.read(t);
  // The loaded archive is kept as it is read: no room left over from the
  // growth, in a million-entry archive.
  out.shrink_to_fit();
  m = Update::NameMap::ofSorted(std::move(out));
}

// ---- Detection walk ----

namespace Update {

namespace {

struct WalkState {
  Prefs::pref<Prefs::boolWithDefault> fastcheck;
  std::optional<Pred::t> immutable, immutablenot;
  std::function<bool(const Path::t&)> shouldIgnore;
  bool someHostIsRunningWindows = false;
  int statusCounter = 0;
  double lastStatus = 0.0;
};
WalkState* gWalk = nullptr;
WalkState& ws() {
  PV_ASSERT(gWalk != nullptr);
  return *gWalk;
}

void debugPlus(const std::function<void()>& f) {
  Util::debug("update+", f);
}

using Common::updateItem;
using childItems = std::vector<std::pair<Name::t, updateItem>>;

updateItem noUpdates() {
  return {Common::NoUpdates{}};
}
updateItem errorItem(std::string m) {
  return {Common::Error{std::move(m)}};
}
updateItem updates(Common::updateContent c, const archive& prev) {
  return {Common::Updates{std::move(c), oldInfoOf(prev)}};
}
bool isNoUpdates(const updateItem& u) {
  return std::holds_alternative<Common::NoUpdates>(u.v);
}

bool ignored(const Path::local& p) {
  const WalkState& w = ws();
  return w.shouldIgnore && w.shouldIgnore(Path::makeGlobal(p));
}

void hint(const Fspath::t& fspath, const Path::local& path, const Os::fullfingerprint& fp) {
  Xferhint::insertEntry(fspath, Path::makeGlobal(path), fp);
}

void showStatus(const scanInfo& settings, const Path::local& path) {
  WalkState& w = ws();
  w.statusCounter += 1024;
  if (w.statusCounter < 10240) return;
  w.statusCounter = 0;
  double now = Util::time();
  if (now - w.lastStatus <= 0.05) return;
  if (settings.showStatus) Putil::showUpdateStatus(Path::toString(path));
  w.lastStatus = now;
}

void showStatusAddLength(const Fileinfo::t& info) {
  WalkState& w = ws();
  std::int64_t l = Props::length(info.props);
  std::int64_t r = Osx::ressLength(info.osxInfo.ressInfo);
  if (l >= 10240 || r >= 10240)
    w.statusCounter = 10240;
  else
    w.statusCounter = static_cast<int>(std::min<std::int64_t>(10240, w.statusCounter + l + r));
}

int inodeOf(const Fileinfo::t& info) {
  Fileinfo::fileStamp s = Fileinfo::stamp(info);
  const auto* i = std::get_if<Fileinfo::InodeStamp>(&s);
  return i ? i->inode : 0;
}

std::string childNameText(childStatus s, const Path::local& p) {
  const std::string& path = Path::toString(p);
  switch (s) {
    case childStatus::Dup:
      return "Two or more files on a case-sensitive system have names identical except for "
             "case.  They cannot be synchronized to a case-insensitive file system.  (File '" +
             path + "')";
    case childStatus::BadEnc:
      return "The file name is not encoded in Unicode.  (File '" + path + "')";
    default:
      return "The name of this Unix file is not allowed under Windows.  (File '" + path + "')";
  }
}

bool nameProblem(childStatus s) {
  return s == childStatus::Dup || s == childStatus::BadEnc || s == childStatus::BadName;
}

bool immutableDir(const Path::local& path) {
  const WalkState& w = ws();
  const std::string& p = Path::toString(path);
  return Pred::test(*w.immutable, p) && !Pred::test(*w.immutablenot, p);
}

// The directory's names are trusted to be those of the archive, and the
// listing is skipped, only when its modification time is the one recorded
// with its unchanged mark. This relies on the file system moving a
// directory's time whenever an entry is added, removed or renamed in it:
// where that fails, a new file in a marked directory stays unseen until the
// mark is voided (any change of the update predicates does it) or the
// directory's time moves for another reason. Hence Unix only, and never
// for times before 1990, which are those of file systems that keep none.
bool dirContentsClearlyUnchanged(const Fileinfo::t& info, const Props::t& ap,
                                 const scanInfo& settings) {
  return settings.dirFastCheck && Props::dirMarkedUnchanged(ap, settings.dirStamp, inodeOf(info)) &&
         Props::same_time(info.props, ap) && Props::time(ap) >= 631152000.0;
}

Fileinfo::typ kindOf(const Common::updateContent& c) {
  switch (c.index()) {
    case 1:
      return Fileinfo::typ::FILE;
    case 2:
      return Fileinfo::typ::DIRECTORY;
    case 3:
      return Fileinfo::typ::SYMLINK;
    default:
      return Fileinfo::typ::ABSENT;
  }
}

// No child was created or deleted: every item is a change of a child of
// the same kind as before.
bool noChildChange(const childItems& items) {
  for (const auto& [n, u] : items) {
    const auto* up = std::get_if<Common::Updates>(&u.v);
    if (!up) return false;
    const auto* prev = std::get_if<Common::Previous>(&up->prev);
    if (!prev || prev->typ != kindOf(up->content)) return false;
  }
  return true;
}

// The directory's new properties and whether they differ from the archive's.
std::pair<Props::t, bool> directoryCheckContentUnchanged(
    const Fspath::t& fspath, const Path::local& path, const Fileinfo::t& info, const Props::t& ap,
    const childItems& items, const scanInfo& settings, const System::DirAt* held) {
  // The second stat makes sure that no entry came or went while the
  // directory was being listed: the mark must describe one moment. A
  // directory the walk holds is asked through its handle: the one listed.
  if (noChildChange(items) &&
      (held ? Fileinfo::unchangedHeld(fspath, path, info, *held)
            : Fileinfo::unchanged(fspath, path, info))
          .dataUnchanged) {
    auto [p, changed] = Props::setDirChangeFlag(ap, settings.dirStamp, inodeOf(info));
    bool changed2 = changed || !Props::same_time(info.props, p);
    if (changed2)
      debugPlus([&] {
        Util::msg("Contents of directory %s marked unchanged\n",
                  Fspath::toDebugString(Fspath::concat(fspath, path)));
      });
    return {Props::setTime(p, Props::time(info.props)), changed2};
  }
  auto [p, changed] = Props::setDirChangeFlag(ap, Props::changedDirStamp, 0);
  if (changed)
    debugPlus([&] {
      Util::msg("Contents of directory %s marked changed\n",
                Fspath::toDebugString(Fspath::concat(fspath, path)));
    });
  return {p, changed};
}

// The children as the walk leaves them. Copying an entry copies its whole
// subtree, so the archived entries are copied only when some entry
// changed: an unchanged tree costs no copy at all.
struct ChildrenBuilder {
  explicit ChildrenBuilder(const NameMap& a) : archived(a) {}
  const NameMap& archived;
  // In ascending order of the archived entries they replace; none removes.
  std::vector<std::pair<const NameMapEntry*, std::optional<NameMapEntry>>> replaced;
  bool changed() const { return !replaced.empty(); }
  void put(const NameMapEntry& old, Name::t n, archive a) {
    if (std::holds_alternative<NoArchive>(a))
      replaced.emplace_back(&old, std::nullopt);
    else
      replaced.emplace_back(&old, NameMapEntry{std::move(n), ArchiveValue(std::move(a))});
  }
  NameMap build() {
    std::vector<NameMapEntry> out;
    out.reserve(archived.size());
    std::size_t j = 0;
    for (const NameMapEntry& e : archived) {
      if (j < replaced.size() && replaced[j].first == &e) {
        if (replaced[j].second) out.push_back(std::move(*replaced[j].second));
        ++j;
      } else {
        out.push_back(e);
      }
    }
    PV_ASSERT(j == replaced.size());
    return NameMap::ofSorted(std::move(out));
  }
};

}  // namespace

const Prefs::pref<Prefs::boolWithDefault>& fastcheckPref() {
  return ws().fastcheck;
}

bool useFastChecking() {
  return Prefs::read(ws().fastcheck) != Prefs::boolWithDefault::False;
}

namespace {
bool installedRootsIgnore(const Path::t& p) {
  return Globals::shouldIgnore(p);
}
}  // namespace

void setShouldIgnore(std::function<bool(const Path::t&)> f) {
  ws().shouldIgnore = f ? std::move(f) : installedRootsIgnore;
}
bool shouldIgnorePath(const Path::t& p) {
  const WalkState& w = ws();
  return w.shouldIgnore && w.shouldIgnore(p);
}
void setSomeHostIsRunningWindows(bool b) {
  ws().someHostIsRunningWindows = b;
}

Common::prevState oldInfoOf(const archive& a) {
  if (const auto* d = std::get_if<ArchiveDir>(&a))
    return Common::Previous{Fileinfo::typ::DIRECTORY, d->props, Os::fullfingerprint_dummy(),
                            Osx::NoRess{}};
  if (const auto* f = std::get_if<ArchiveFile>(&a))
    return Common::Previous{Fileinfo::typ::FILE, f->props, f->fingerprint, f->ressStamp};
  if (std::holds_alternative<ArchiveSymlink>(a))
    return Common::Previous{Fileinfo::typ::SYMLINK, Props::dummy(), Os::fullfingerprint_dummy(),
                            Osx::NoRess{}};
  return Common::New{};
}

childStatus checkFilename(const Name::t& n) {
  if (Name::badEncoding(n)) return childStatus::BadEnc;
  if (ws().someHostIsRunningWindows && Name::badFile(n)) return childStatus::BadName;
  return childStatus::Ok;
}

namespace {
std::vector<std::pair<Name::t, childStatus>> childrenAt(const Fspath::t& fspath,
                                                        const Path::local& path,
                                                        const System::DirAt* dir) {
  std::vector<Name::t> names = Os::childrenOf(fspath, path, dir);
  std::stable_sort(names.begin(), names.end(),
                   [](const Name::t& a, const Name::t& b) { return Name::compare(a, b) < 0; });
  std::vector<std::pair<Name::t, childStatus>> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size();) {
    std::size_t j = i + 1;
    while (j < names.size() && Name::compare(names[i], names[j]) == 0) ++j;
    childStatus status = j - i > 1 ? childStatus::Dup : checkFilename(names[i]);
    out.emplace_back(std::move(names[i]), status);
    i = j;
  }
  return out;
}
}  // namespace

std::vector<std::pair<Name::t, childStatus>> getChildren(const Fspath::t& fspath,
                                                         const Path::local& path) {
  return childrenAt(fspath, path, nullptr);
}

updateItem checkPropChange(const Props::t& props, const archive& entry, const Props::t& archived) {
  if (Props::similar(props, archived)) {
    debugPlus([] { Util::msg("  Unchanged file\n"); });
    return noUpdates();
  }
  debug([] { Util::msg("  File permissions updated\n"); });
  return updates(Common::File{props, Common::ContentsSame{}}, entry);
}

buildResult checkContentsChange(const Fspath::t& fspath, const Path::local& path,
                                const Fileinfo::t& info, const archive& entry,
                                const Props::t& archived, const Os::fullfingerprint& fp,
                                const Fileinfo::fileStamp& stamp, const Osx::ressStamp& rs,
                                const scanInfo& settings, const Fileinfo::Held* held) {
  bool dataUnchanged =
      Fpcache::dataClearlyUnchanged(settings.fastCheck, path, info, archived, stamp);
  bool ressUnchanged = Fpcache::ressClearlyUnchanged(settings.fastCheck, info, rs, true);
  if (dataUnchanged && ressUnchanged) {
    hint(fspath, path, fp);
    return {std::nullopt, checkPropChange(info.props, entry, archived)};
  }
  debugPlus([] { Util::msg("  Double-check possibly updated file\n"); });
  showStatusAddLength(info);
  auto [props, fp2, stamp2, rs2] =
      Fpcache::fingerprint(std::nullopt, settings.fastCheck, fspath, path, info,
                           dataUnchanged ? std::optional<Os::fullfingerprint>(fp) : std::nullopt,
                           held);
  hint(fspath, path, fp2);
  debug([&] {
    Util::msg("  archive digest = %s   current digest = %s\n", Os::fullfingerprint_to_string(fp),
              Os::fullfingerprint_to_string(fp2));
  });
  if (fp2 == fp) {
    // Same contents, moved time: the archive learns the new time and stamp
    // so that the next fast check passes without reading the file again.
    archive e = ArchiveFile{Props::setTime(archived, Props::time(props)), fp, stamp2, rs2};
    debugPlus([&] {
      Util::msg("  Contents match: update archive with new time...%f\n", Props::time(props));
    });
    return {std::move(e), checkPropChange(props, entry, archived)};
  }
  debug([] { Util::msg("  Updated file\n"); });
  return {std::nullopt,
          updates(Common::File{props, Common::ContentsUpdated{fp2, stamp2, rs2}}, entry)};
}

namespace {

// Where the walk stands: the directory above the entry it walks, when the
// walk holds it (else entries are reached by path), the entry's name in
// it, and how many directories the walk holds.
struct At {
  const System::DirAt* dir = nullptr;
  const Name::t* name = nullptr;
  int held = 0;
};
// Below this many held directories the walk goes on by path: a deep tree
// must not run the process out of descriptors.
constexpr int kMaxHeldDirectories = 64;

buildResult walkEntry(const archive& entry, const Fspath::t& fspath, const Path::local& path,
                      const scanInfo& settings, At at);

// The children of fspath/path; dir is that directory when the walk holds
// it, with `held` directories held in all.
childrenResult walkChildren(const Fspath::t& fspath, const Path::local& path,
                            const NameMap& archived, bool clear, const scanInfo& settings,
                            const System::DirAt* dir, int held) {
  childrenResult r;
  Fswatch::scanDirectory(path);
  bool immutable = immutableDir(path);
  if (clear && immutable) {
    if (Prefs::read(Xferhint::xferbycopying()))
      for (const NameMapEntry& e : archived)
        if (const auto* f = std::get_if<ArchiveFile>(&e.value.a))
          hint(fspath, Path::child(path, e.name), f->fingerprint);
    return r;
  }
  ChildrenBuilder b(archived);
  auto record = [&](const Name::t& n, buildResult br) {
    if (!isNoUpdates(br.second)) r.items.emplace_back(n, std::move(br.second));
    return std::move(br.first);
  };
  if (clear) {
    // The listing is not read: the archived names are the directory's.
    for (const NameMapEntry& e : archived) {
      Path::local cp = Path::child(path, e.name);
      if (ignored(cp)) {
        Util::debug("ignore", [&] {
          Util::msg("buildUpdateChildren: ignoring path %s\n", Path::toString(cp));
        });
        continue;
      }
      showStatus(settings, cp);
      std::optional<archive> ne =
          record(e.name, walkEntry(e.value.a, fspath, cp, settings, {dir, &e.name, held}));
      if (ne) b.put(e, e.name, std::move(*ne));
    }
    if (b.changed()) r.children = b.build();
    r.items.shrink_to_fit();
    return r;
  }
  std::vector<std::pair<Name::t, childStatus>> listed = childrenAt(fspath, path, dir);
  r.emptied = !archived.is_empty() && listed.empty();
  // One child: n as it is to be stored, its archive entry (null for a new
  // name) and its status.
  auto handle = [&](const Name::t& n, const NameMapEntry* e, childStatus s) {
    Path::local cp = Path::child(path, n);
    static const archive kNone = NoArchive{};
    const archive& ea = e ? e->value.a : kNone;
    // The entry stays, under the name as listed when only its case or
    // normalization changed.
    auto keepIt = [&] {
      if (e && Name::toString(e->name) != Name::toString(n)) b.put(*e, n, e->value.a);
    };
    if (ignored(cp)) {
      if (e) r.ignoredArchived = true;
      Util::debug("ignore", [&] {
        Util::msg("buildUpdateChildren: ignoring path %s\n", Path::toString(cp));
      });
      keepIt();
      return;
    }
    showStatus(settings, cp);
    if (nameProblem(s)) {
      r.items.emplace_back(n, errorItem(childNameText(s, cp)));
      keepIt();
      return;
    }
    if (immutable && e && s != childStatus::Abs) {
      if (const auto* f = std::get_if<ArchiveFile>(&ea)) hint(fspath, cp, f->fingerprint);
      keepIt();
      return;
    }
    std::optional<archive> ne = record(n, walkEntry(ea, fspath, cp, settings, {dir, &n, held}));
    if (ne) {
      PV_ASSERT(e != nullptr);  // a new name never yields an entry
      b.put(*e, n, std::move(*ne));
    } else {
      keepIt();
    }
  };
  auto ai = archived.begin();
  auto li = listed.begin();
  while (ai != archived.end() || li != listed.end()) {
    int c = ai == archived.end() ? 1 : li == listed.end() ? -1 : Name::compare(ai->name, li->first);
    if (c < 0) {
      handle(ai->name, &*ai, childStatus::Abs);
      ++ai;
    } else if (c == 0) {
      // Equal in the case mode: a change of case or normalization is
      // stored under the name as listed.
      handle(li->first, &*ai, li->second);
      ++ai;
      ++li;
    } else {
      handle(li->first, nullptr, li->second);
      ++li;
    }
  }
  if (b.changed()) r.children = b.build();
  // The items stay with the reconciliation's items until propagation ends:
  // the room the walk grew them with would stay too.
  r.items.shrink_to_fit();
  return r;
}

// The directory fspath/path, just found to be one, opened to be held
// while its entries are walked; nothing where the walk goes on by path
// (no handles here, too many held, or an open that failed in a way the
// listing by path reports as it always has).
std::optional<System::DirAt> holdDirectory(const Fspath::t& fspath, const Path::local& path,
                                           At at, bool followed) {
  if (!Fs::walksHeldDirectories() || at.held >= kMaxHeldDirectories) return std::nullopt;
  try {
    if (at.dir) return Fs::openHeldChild(*at.dir, std::string(at.name->str()), followed);
    return Fs::openHeld(Fspath::concat(fspath, path), followed);
  } catch (const Failure::SyscallError& e) {
    auto k = e.error().kind;
    // Something else stands there now: were it a link, the listing by path
    // would follow it out of the tree.
    if (k == Failure::ErrorKind::Eloop || k == Failure::ErrorKind::Enotdir)
      throw Util::Transient(Pprintf::sprintf(
          "The directory %s was replaced by a symbolic link or another kind of file while it "
          "was scanned",
          Fspath::toPrintString(Fspath::concat(fspath, path))));
    return std::nullopt;
  }
}

buildResult walkEntry(const archive& entry, const Fspath::t& fspath, const Path::local& path,
                      const scanInfo& settings, At at) {
  // A walk of two local roots never waits, so Ctrl-C is looked for here.
  pausePoint("walk");
  Lwt_unix::checkInterrupt();
  debug([&] {
    Util::msg("buildUpdateRec: %s\n", Fspath::toDebugString(Fspath::concat(fspath, path)));
  });
  try {
    bool followed = false;
    const std::string name = at.dir ? std::string(at.name->str()) : std::string();
    Fileinfo::t info = Fileinfo::getAt(true, fspath, path, at.dir, name, &followed);
    // A file is read and looked at again through the directory the walk
    // holds, as its record was taken.
    std::optional<Fileinfo::Held> entryAt;
    if (at.dir) entryAt.emplace(Fileinfo::Held{*at.dir, name, followed});
    switch (info.kind) {
      case Fileinfo::typ::ABSENT:
        if (std::holds_alternative<NoArchive>(entry)) {
          debug([] { Util::msg("  buildUpdate -> Absent and no archive\n"); });
          return {std::nullopt, noUpdates()};
        }
        debug([] { Util::msg("  buildUpdate -> Deleted\n"); });
        return {std::nullopt, updates(Common::Absent{}, entry)};
      case Fileinfo::typ::FILE: {
        if (const auto* f = std::get_if<ArchiveFile>(&entry))
          return checkContentsChange(fspath, path, info, entry, f->props, f->fingerprint, f->stamp,
                                     f->ressStamp, settings, entryAt ? &*entryAt : nullptr);
        debug([] { Util::msg("  buildUpdate -> New file\n"); });
        showStatusAddLength(info);
        auto [props, fp, stamp, rs] =
            Fpcache::fingerprint(true, settings.fastCheck, fspath, path, info, std::nullopt,
                                 entryAt ? &*entryAt : nullptr);
        hint(fspath, path, fp);
        return {std::nullopt,
                updates(Common::File{props, Common::ContentsUpdated{fp, stamp, rs}}, entry)};
      }
      case Fileinfo::typ::SYMLINK: {
        std::string target = Os::readLink(fspath, path);
        if (const auto* l = std::get_if<ArchiveSymlink>(&entry)) {
          if (target == l->target) return {std::nullopt, noUpdates()};
          debug([&] {
            Util::msg("  buildUpdate -> Symlink %s (previously: %s)\n", target, l->target);
          });
        } else {
          debug([&] { Util::msg("  buildUpdate -> New symlink %s\n", target); });
        }
        return {std::nullopt, updates(Common::Symlink{target}, entry)};
      }
      case Fileinfo::typ::DIRECTORY:
        break;
    }
#ifdef PARIVO_CRASH_POINTS
    // Where a test build changes a directory the walk is about to enter,
    // named by its whole path.
    Os::testPoint(("walkDirectory " + Fspath::toSysPath(Fspath::concat(fspath, path))).c_str());
#endif
    const auto* d = std::get_if<ArchiveDir>(&entry);
    if (!d) {
      debug([] { Util::msg("  buildUpdate -> New directory\n"); });
      std::optional<System::DirAt> held = holdDirectory(fspath, path, at, followed);
      childrenResult cr = walkChildren(fspath, path, NameMap(), false, settings,
                                       held ? &*held : nullptr, at.held + (held ? 1 : 0));
      return {std::nullopt, updates(Common::Dir{info.props, std::move(cr.items),
                                                Common::permChange::PropsUpdated, false},
                                    entry)};
    }
    debugPlus([] { Util::msg("  buildUpdate -> Directory\n"); });
    const Props::t archivedProps = d->props;
    bool same = Props::similar(info.props, archivedProps);
    Common::permChange change =
        same ? Common::permChange::PropsSame : Common::permChange::PropsUpdated;
    Props::t props = same ? archivedProps : info.props;
    bool clear = dirContentsClearlyUnchanged(info, archivedProps, settings);
    // A clearly unchanged immutable directory is not looked into at all.
    std::optional<System::DirAt> held = !clear || !immutableDir(path)
                                            ? holdDirectory(fspath, path, at, followed)
                                            : std::nullopt;
    childrenResult cr = walkChildren(fspath, path, d->children, clear, settings,
                                     held ? &*held : nullptr, at.held + (held ? 1 : 0));
    Props::t dirProps = archivedProps;
    bool rewrite = true;
    if (!cr.ignoredArchived)
      std::tie(dirProps, rewrite) =
          directoryCheckContentUnchanged(fspath, path, info, archivedProps, cr.items, settings,
                                         held ? &*held : nullptr);
    std::optional<archive> ne;
    if (cr.children)
      ne = ArchiveDir{dirProps, std::move(*cr.children)};
    else if (rewrite && settings.marks)
      settings.marks->push_back({path, std::move(dirProps)});
    else if (rewrite)
      ne = ArchiveDir{dirProps, d->children};
    updateItem item = noUpdates();
    if (!cr.items.empty() || change == Common::permChange::PropsUpdated)
      item = updates(Common::Dir{props, std::move(cr.items), change, cr.emptied}, entry);
    return {std::move(ne), std::move(item)};
  } catch (const Util::Transient& e) {
    return {std::nullopt, errorItem(e.message())};
  }
}

}  // namespace

childrenResult buildUpdateChildren(const Fspath::t& fspath, const Path::local& path,
                                   const NameMap& archived, bool clear, const scanInfo& settings) {
  return walkChildren(fspath, path, archived, clear, settings, nullptr, 0);
}

buildResult buildUpdateRec(const archive& entry, const Fspath::t& fspath, const Path::local& path,
                           const scanInfo& settings) {
  return walkEntry(entry, fspath, path, settings, At{});
}

buildResult buildUpdatePathTree(const archive& entry, const Fspath::t& fspath,
                                const Path::local& path, const pathTree& tree,
                                const scanInfo& settings) {
  const auto* d = std::get_if<ArchiveDir>(&entry);
  if (tree.leaf || !d) {
    showStatus(settings, path);
    Fswatch::startScanning(settings.archHash, fspath, path);
    // Only a failure that ends detection leaves the scan unstopped, and
    // the next start begins a new one.
    buildResult r = buildUpdateRec(entry, fspath, path, settings);
    Fswatch::stopScanning();
    return r;
  }
  std::optional<std::vector<std::pair<Name::t, childStatus>>> listed;
  const NameMap& c = d->children;
  std::optional<NameMap> changed;  // copied at the first change only
  childItems items;
  bool emptied = false;
  try {
    for (const auto& [name, sub] : tree.children) {
      const NameMapEntry* ce = c.findi(name);
      Name::t n = name;
      childStatus s = childStatus::Ok;
      if (sub.leaf || !ce) {
        if (!listed) listed = getChildren(fspath, path);
        auto it = std::find_if(listed->begin(), listed->end(),
                               [&](const auto& x) { return Name::eq(x.first, name); });
        if (it != listed->end()) {
          n = it->first;
          s = it->second;
        } else {
          n = ce ? ce->name : name;
          s = childStatus::Abs;
        }
      } else {
        n = ce->name;
      }
      static const archive kNone = NoArchive{};
      const archive& e = ce ? ce->value.a : kNone;
      Path::local cp = Path::child(path, n);
      if (Os::isTempFile(Name::toString(n)) || ignored(cp)) continue;
      if (nameProblem(s)) {
        items.emplace_back(n, errorItem(childNameText(s, cp)));
        continue;
      }
      buildResult br = buildUpdatePathTree(e, fspath, cp, sub, settings);
      if (!isNoUpdates(br.second)) items.emplace_back(n, std::move(br.second));
      // The entry goes under the name as the tree spells it.
      if (ce && (br.first || Name::toString(ce->name) != Name::toString(name))) {
        if (!changed) changed = c;
        changed->add(name, br.first ? ArchiveValue(std::move(*br.first)) : ArchiveValue(e));
      }
    }
    // Whether the directory was emptied, as a whole walk says it: a scan
    // of the watcher's changes (or of a retry's paths) that finds every
    // child gone is the same emptied replica, and the deletions it proposes
    // must stop at the same question instead of wiping the other side.
    if (!items.empty() && !c.is_empty()) {
      if (!listed) listed = getChildren(fspath, path);
      emptied = listed->empty();
    }
  } catch (const Util::Transient& e) {
    return {std::nullopt, errorItem(e.message())};
  }
  updateItem item = noUpdates();
  items.shrink_to_fit();  // as a whole walk's (walkChildren)
  if (!items.empty())
    item = updates(Common::Dir{d->props, std::move(items), Common::permChange::PropsSame, emptied},
                   entry);
  if (changed) return {ArchiveDir{d->props, std::move(*changed)}, std::move(item)};
  return {std::nullopt, std::move(item)};
}

void applyDirMarks(archive& a, const std::vector<dirMark>& marks) {
  for (const dirMark& m : marks) {
    archive* cur = &a;
    for (const Name::t& n : Path::toNames(m.path)) {
      auto* d = std::get_if<ArchiveDir>(cur);
      NameMapEntry* e = d ? d->children.findiMut(n) : nullptr;
      PV_ASSERT(e != nullptr);
      cur = &e->value.a;
    }
    auto* d = std::get_if<ArchiveDir>(cur);
    PV_ASSERT(d != nullptr);
    d->props = m.props;
    d->madeUp = false;
  }
}

walkResult buildUpdate(const archive& root, const Fspath::t& fspath, const Path::t& fullPath,
                       const Path::local& walked, const Path::t& rest, const pathTree& tree,
                       const scanInfo& settings) {
  auto split = Path::deconstruct(rest);
  if (!split) {
    buildResult br = buildUpdatePathTree(root, fspath, walked, tree, settings);
    return {std::move(br.first), std::move(br.second), walked, std::nullopt};
  }
  const auto& [first, remainder] = *split;
  Fileinfo::t info;
  std::optional<std::pair<Name::t, childStatus>> child;
  try {
    info = Fileinfo::get(true, fspath, walked);
    if (info.kind == Fileinfo::typ::DIRECTORY) {
      for (auto& c : getChildren(fspath, walked))
        if (Name::eq(c.first, first)) {
          child = c;
          break;
        }
    }
  } catch (const Util::Transient& e) {
    return {std::nullopt, errorItem(e.message()), Path::forceLocal(fullPath), std::nullopt};
  }
  const std::string& full = Path::toString(fullPath);
  if (info.kind != Fileinfo::typ::DIRECTORY && info.kind != Fileinfo::typ::ABSENT) {
    std::string m =
        Path::isEmpty(walked)
            ? Pprintf::sprintf(
                  "path %s is not valid because the root of one of the replicas "
                  "is not a directory",
                  full)
            : Pprintf::sprintf(
                  "path %s is not valid because %s is not a directory in one of the replicas", full,
                  Path::toString(walked));
    return {std::nullopt, errorItem(std::move(m)), Path::forceLocal(fullPath), std::nullopt};
  }
  if (!child) child = std::pair{first, checkFilename(first)};
  const std::string fn(Name::toString(first));
  switch (child->second) {
    case childStatus::Dup:
      return {std::nullopt,
              errorItem(Pprintf::sprintf(
                  "The path %s is ambiguous at filename %s (i.e., the name of this path is the "
                  "same, modulo capitalization, as another path in a case-sensitive filesystem, "
                  "and you are synchronizing this filesystem with a case-insensitive filesystem.",
                  full, fn)),
              Path::forceLocal(fullPath), std::nullopt};
    case childStatus::BadEnc:
      return {std::nullopt,
              errorItem(Pprintf::sprintf("The filename %s in path %s is not encoded in Unicode", fn,
                                         full)),
              Path::forceLocal(fullPath), std::nullopt};
    case childStatus::BadName:
      return {std::nullopt,
              errorItem(Pprintf::sprintf("The filename %s in path %s is not allowed under Windows",
                                         fn, full)),
              Path::forceLocal(fullPath), std::nullopt};
    default:
      break;
  }
  const Name::t& listedName = child->first;
  Path::local next = Path::child(walked, listedName);
  auto withParent = [&](std::optional<std::vector<Props::t>> below) {
    if (info.kind == Fileinfo::typ::ABSENT) return std::optional<std::vector<Props::t>>();
    std::vector<Props::t> v{info.props};
    if (below) v.insert(v.end(), below->begin(), below->end());
    return std::optional(std::move(v));
  };
  if (const auto* d = std::get_if<ArchiveDir>(&root)) {
    static const archive kNone = NoArchive{};
    const NameMapEntry* ce = d->children.findi(first);
    walkResult r =
        buildUpdate(ce ? ce->value.a : kNone, fspath, fullPath, next, remainder, tree, settings);
    auto parents = withParent(std::move(r.parentProps));
    bool renamed = ce && Name::toString(ce->name) != Name::toString(listedName);
    if (!r.root && !renamed)
      return {std::nullopt, std::move(r.item), std::move(r.translated), std::move(parents)};
    // The child goes under the name as listed.
    NameMap nc = d->children;
    archive child = r.root ? std::move(*r.root) : ce->value.a;
    if (ce) nc.remove(first);
    if (!std::holds_alternative<NoArchive>(child)) nc.add(listedName, std::move(child));
    return {ArchiveDir{d->props, std::move(nc)}, std::move(r.item), std::move(r.translated),
            std::move(parents)};
  }
  walkResult r = buildUpdate(NoArchive{}, fspath, fullPath, next, remainder, tree, settings);
  PV_ASSERT(!r.root || std::holds_alternative<NoArchive>(*r.root));
  return {std::nullopt, std::move(r.item), std::move(r.translated),
          withParent(std::move(r.parentProps))};
}

bool isIgnored(const Path::t& p) {
  return ws().shouldIgnore(p);
}
const Pred::t& immutablePred() {
  return *ws().immutable;
}
const Pred::t& immutablenotPred() {
  return *ws().immutablenot;
}

void initWalk() {
  if (gWalk) return;
  gWalk = new WalkState;  // lives as long as the process
  WalkState& w = *gWalk;
  // The watcher must watch a followed link's target as well.
  Fileinfo::setFollowLinkHook([](const Path::local& p) { Fswatch::followLink(p); });
  // The installed roots' ignore patterns decide; tests replace them.
  w.shouldIgnore = installedRootsIgnore;
  w.fastcheck = Prefs::createBoolWithDefault(
      {.name = "fastcheck",
       .dflt = Prefs::boolWithDefault::Default,
       .doc = "!do fast update detection (true/false/default)",
       .fulldoc =
           "When this preference is set to \\verb|true|, Parivo will use the modification time "
           "and length of a file as a `pseudo inode number' when scanning replicas for "
           "updates, instead of reading the full contents of every file.  (This does not apply "
           "to the very first run, when all files are read.)  Under Windows, this may cause "
           "Parivo to miss propagating an update if the modification time and length of the "
           "file are both unchanged by the update.  However, Parivo will never overwrite such "
           "an update with a change from the other replica, since it always does a safe check "
           "for updates just before propagating a change.  The values \\verb|yes|, \\verb|no| "
           "and \\verb|default| are accepted for backward compatibility."});
  w.immutable = Pred::create(
      {.name = "immutable",
       .advanced = true,
       .fulldoc = "This preference specifies paths for directories whose immediate children "
                  "are all immutable files --- i.e., once a file has been created, its contents "
                  "never change.  When scanning for updates, Parivo does not check whether "
                  "these files have been modified; this can speed update detection "
                  "significantly (in particular, for mail directories)."});
  w.immutablenot = Pred::create({.name = "immutablenot",
                                 .advanced = true,
                                 .fulldoc = "This preference overrides {\\tt immutable}."});
}

}  // namespace Update

// Loading both hosts' archives, locking them, committing new ones and
// recovering from a commit that was cut short. See update.h for why the
// commit takes two steps; every step's effect is synced to the disk (the
// file and its directory) before the next step relies on it.
namespace Update {

namespace {

using Common::root;
using fileName = std::tuple<std::string, std::string, bool>;  // (file, host, exists)

struct ArchiveState {
  Prefs::pref<bool> ignorearchives;
  Prefs::pref<bool> ignorelocks;
  bool locked = false;
  // The roots whose locks the client holds: a change of roots (another
  // profile) must release these, not lock files of the new roots.
  std::vector<root> lockedRoots;
  // Host side: the lock files this process made, released when the
  // session that asked for them ends, however it ends.
  std::set<System::fspath> heldLocks;
  commitFlushHook flushHook;
  std::optional<Remote::rootCmdClient<archiveKind, fileName>> archiveName;
  std::optional<Remote::rootCmdClient<archiveKind, std::monostate>> removeArchive;
  std::optional<Remote::rootCmdClient<std::monostate, std::monostate>> commitArchive;
  std::optional<Remote::rootCmdClient<std::monostate, std::monostate>> postCommitArchive;
  std::optional<Remote::rootCmdClient<std::monostate, std::monostate>> dumpArchive;
  std::optional<Remote::rootCmdClient<std::monostate, std::monostate>> makeCaseSensitive;
  std::optional<Remote::rootCmdClient<bool, answer>> loadArchive;
  std::optional<Remote::rootCmdClient<std::monostate, std::optional<std::string>>> lockArchive;
  std::optional<Remote::rootCmdClient<std::monostate, std::monostate>> unlockArchive;
  std::optional<Remote::rootCmdClient<std::monostate, std::pair<bool, bool>>> archivesExist;
  std::optional<Remote::rootCmdClient<std::string, std::uint32_t>> prepareCommit;
  std::optional<Remote::rootCmdClient<std::monostate, std::optional<std::string>>> headerNote;
};
ArchiveState* gArchive = nullptr;
ArchiveState& ast() {
  PV_ASSERT(gArchive != nullptr);
  return *gArchive;
}

System::fspath fileOf(const Fspath::t& root, archiveKind kind) {
  return Os::fileInParivoDir(Update::archiveName(root, kind).first);
}

bool isEnoent(const Failure::SyscallError& e) {
  return e.error().kind == Failure::ErrorKind::Enoent;
}

void unlinkIfPresent(const System::fspath& f) {
  try {
    System::ops().unlink(f);
  } catch (const Failure::SyscallError& e) {
    if (!isEnoent(e)) throw;
  }
}

// The directory's entries (a rename, a new link, a removal) on the disk.
void syncProgramDir() {
  System::ops().fsync(Os::parivoDir());
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// A root command of this module, run on the root's host.
template <typename Arg, typename Res>
Remote::rootCmdClient<Arg, Res> rootCmd(const std::string& name,
                                        std::function<Res(const Fspath::t&, Arg)> f) {
  return Remote::registerRootCmd<Arg, Res>(
      name, [f](Fspath::t fspath, Arg a) -> Lwt::thread<Res> {
        try {
          return Lwt::return_(f(fspath, std::move(a)));
        } catch (...) {
          return Lwt::fail<Res>(std::current_exception());
        }
      });
}
template <typename Arg>
Remote::rootCmdClient<Arg, std::monostate> unitCmd(const std::string& name,
                                                   std::function<void(const Fspath::t&, Arg)> f) {
  return rootCmd<Arg, std::monostate>(name, [f](const Fspath::t& fspath, Arg a) {
    f(fspath, std::move(a));
    return std::monostate{};
  });
}

// Each root's answer, or the failure of its command; every root's command
// runs to its end, so that a caller can undo what the others did.
template <typename T>
struct outcome {
  std::optional<T> value;
  std::exception_ptr failure;
};
template <typename T>
Lwt::thread<outcome<T>> capture(Lwt::thread<T> t) {
  outcome<T> o;
  try {
    o.value = co_await t;
  } catch (...) {
    o.failure = std::current_exception();
  }
  co_return o;
}

template <typename Arg, typename Res>
Lwt::thread<std::vector<Res>> onEveryRoot(const Remote::rootCmdClient<Arg, Res>& cmd, Arg a) {
  return Globals::allRootsMap<Res>([cmd, a](root r) { return cmd(r, a); });
}

// Runs the command on every root, then fails with the first failure.
template <typename Arg, typename Res>
Lwt::thread<void> onEveryRootToTheEnd(Remote::rootCmdClient<Arg, Res> cmd, Arg a) {
  auto t = Globals::allRootsMap<outcome<Res>>(
      [cmd, a](root r) { return capture<Res>(cmd(r, a)); });
  std::vector<outcome<Res>> outs = co_await t;
  for (const auto& o : outs)
    if (o.failure) std::rethrow_exception(o.failure);
}

}  // namespace

// ---- Preferences and hooks ----

const Prefs::pref<bool>& ignorearchivesPref() {
  return ast().ignorearchives;
}
const Prefs::pref<bool>& ignorelocksPref() {
  return ast().ignorelocks;
}

commitFlushHook setCommitFlushHook(commitFlushHook f) {
  std::swap(ast().flushHook, f);
  return f;
}

bool archivesLocked() {
  return ast().locked;
}

void crashPoint(const char* step) {
#ifdef PARIVO_CRASH_POINTS
  std::string want;
  try {
    want = System::getenv("PARIVO_TEST_CRASH");
  } catch (const Failure::NotFound&) {
    return;
  }
  // As abrupt as a kill: no destructor, no flush, no clean-up of any kind.
  if (want == step) std::_Exit(99);
#else
  (void)step;
#endif
}

void pausePoint(const char* step, std::int64_t done) {
#ifdef PARIVO_CRASH_POINTS
  static bool paused = false;
  if (paused) return;
  // Read once: this is asked at every path walked and every block copied.
  static const std::optional<std::string> want = []() -> std::optional<std::string> {
    try {
      return System::getenv("PARIVO_TEST_PAUSE");
    } catch (const Failure::NotFound&) {
      return std::nullopt;
    }
  }();
  static const std::int64_t after = []() -> std::int64_t {
    try {
      return std::stoll(System::getenv("PARIVO_TEST_PAUSE_AFTER"));
    } catch (const Failure::NotFound&) {
      return 0;
    } catch (const std::logic_error&) {  // not a number
      return 0;
    }
  }();
  if (!want || *want != step || done < after) return;
  paused = true;
  Util::msg("[test] paused at %s\n", std::string(step));
  // Not the event loop's sleep: its wait would notice the interruption
  // itself, which is what the step's own check must do.
  for (int i = 0; i < 6000 && !Lwt_unix::interruptPending(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
#else
  (void)step;
  (void)done;
#endif
}

// ---- Loading on a host ----

bool fileUnchanged(const Fileinfo::t& oldInfo, const Fileinfo::t& newInfo) {
  if (oldInfo.kind != Fileinfo::typ::FILE || newInfo.kind != Fileinfo::typ::FILE) return false;
  if (!Props::same_time(oldInfo.props, newInfo.props)) return false;
  if (Props::length(oldInfo.props) != Props::length(newInfo.props)) return false;
  Fileinfo::fileStamp a = Fileinfo::stamp(oldInfo), b = Fileinfo::stamp(newInfo);
  if (a.index() != b.index()) return false;
  if (const auto* ia = std::get_if<Fileinfo::InodeStamp>(&a))
    return ia->inode == std::get<Fileinfo::InodeStamp>(b).inode;
  return true;
}

bool archiveUnchanged(const Fspath::t& root, const Fileinfo::t& newInfo) {
  std::optional<Fileinfo::t> old = getArchiveFileInfo(thisRootsGlobalName(root));
  return old && fileUnchanged(*old, newInfo);
}

namespace {
void saveFiles(const archive& a, const Path::local& p) {
  if (const auto* d = std::get_if<ArchiveDir>(&a)) {
    for (const NameMapEntry& e : d->children) saveFiles(e.value.a, Path::child(p, e.name));
  } else if (const auto* f = std::get_if<ArchiveFile>(&a)) {
    Fpcache::save(p, Fpcache::entry{f->props, f->fingerprint, f->stamp, f->ressStamp});
  }
}
}  // namespace

void populateCacheFromArchive(const Fspath::t& root, const archive& a) {
  Fpcache::init(true, Prefs::read(ast().ignorearchives),
                fileOf(root, archiveKind::FingerprintCache));
  saveFiles(a, Path::local{});
  Fpcache::finish();
}

answer setArchiveData(const std::string& globalName, const Fspath::t& root, loaded l,
                      const Fileinfo::t& info) {
  std::string mode = archiveMode(l.magic);
  // Moved, not copied: the loaded archive is not used again.
  setArchiveLocal(globalName, std::move(l.a));
  setArchivePropsLocal(globalName, Proplist::add(caseModeKey(), mode, l.props));
  setArchiveFileInfo(globalName, info);
  // The next scan may convert or drop this archive for the new mode: keep
  // its fingerprints, so that it need not read every file again.
  if (mode != Case::ops().modeDesc()) populateCacheFromArchive(root, getArchive(globalName));
  return std::pair{l.checksum, l.magic};
}

answer clearArchiveData(const std::string& globalName) {
  setArchiveLocal(globalName, NoArchive{});
  setArchivePropsLocal(globalName,
                       Proplist::add(caseModeKey(), Case::ops().modeDesc(), Proplist::empty()));
  removeArchiveFileInfo(globalName);
  return std::pair{std::uint32_t{0}, std::string()};
}

answer loadArchiveOnHost(const Fspath::t& root, bool optimistic) {
  std::string g = thisRootsGlobalName(root);
  System::fspath f = fileOf(root, archiveKind::MainArchive);
  if (Prefs::read(ast().ignorearchives)) {
    setFoundArchives(false);
    return clearArchiveData(g);
  }
  if (optimistic) {
    // A run holds the locks while it loads: only a lock of another process
    // means a commit may be under way.
    System::fspath lock = fileOf(root, archiveKind::LockFile);
    if (System::ops().file_exists(fileOf(root, archiveKind::NewArchive)) ||
        (Lock::is_locked(lock) && !ast().heldLocks.count(lock)))
      return std::nullopt;
    Fileinfo::t info = Fileinfo::getOwn(f);
    if (archiveUnchanged(root, info)) return std::pair{std::uint32_t{0}, std::string()};
    std::optional<loaded> l = loadArchiveLocal(f, g);
    if (!l) return std::nullopt;
    // Written while it was read: what was read may be neither version.
    if (!fileUnchanged(info, Fileinfo::getOwn(f))) return std::nullopt;
    return setArchiveData(g, root, std::move(*l), info);
  }
  std::optional<loaded> l = loadArchiveLocal(f, g);
  if (!l) return clearArchiveData(g);
  return setArchiveData(g, root, std::move(*l), Fileinfo::getOwn(f));
}

// ---- Locks on a host ----

std::optional<std::string> lockArchiveLocal(const Fspath::t& root) {
  Os::createParivoDir();
  System::fspath l = fileOf(root, archiveKind::LockFile);
  if (Lock::acquire(l)) {
    ast().heldLocks.insert(l);
    return std::nullopt;
  }
  std::string text = Pprintf::sprintf("The file %s on host %s should be deleted", l,
                                      Os::myCanonicalHostName());
  // A lock of a crashed run stays until deleted; the user needs to know
  // whether it is one, or a run still at work.
  if (std::optional<Lock::owner> o = Lock::holder(l)) {
    text += Lock::holderDescription(l);
    std::string here;
    try {
      here = System::hostName();
    } catch (const std::exception&) {
    }
    if (!here.empty() && o->host == here && !System::processExists(o->pid))
      text += Pprintf::sprintf("; no process %s runs on that host now, so the lock was left by a "
                               "run that ended abnormally",
                               std::to_string(o->pid));
  }
  return text;
}

namespace {
// Whether the lock file names a process other than this one that runs on
// this host: a run at work, whose lock stays even when this run was told
// to ignore it.
bool lockOfAnotherLiveProcess(const System::fspath& l) {
  std::optional<Lock::owner> o = Lock::holder(l);
  if (!o) return false;
  Lock::owner me = Lock::thisProcess();
  if (*o == me) return false;
  return !me.host.empty() && o->host == me.host && System::processExists(o->pid);
}
}  // namespace

void unlockArchiveLocal(const Fspath::t& root) {
  System::fspath l = fileOf(root, archiveKind::LockFile);
  if (ast().heldLocks.erase(l) > 0) {
    // Unless a user removed it meanwhile and another run took it.
    if (Lock::holder(l) == Lock::thisProcess()) Lock::release(l);
    return;
  }
  // With ignorelocks the run goes on without a lock of its own: it may
  // clear one a crashed run left, never that of a run still at work.
  if (!lockOfAnotherLiveProcess(l)) Lock::release(l);
}

namespace {
void releaseHeldLocksLocal() {
  std::set<System::fspath> held;
  held.swap(ast().heldLocks);
  for (const System::fspath& l : held)
    if (Lock::holder(l) == Lock::thisProcess()) Lock::release(l);
}
}  // namespace

std::pair<bool, bool> archivesExistLocal(const Fspath::t& root) {
  return {System::ops().file_exists(fileOf(root, archiveKind::MainArchive)),
          System::ops().file_exists(fileOf(root, archiveKind::NewArchive))};
}

// ---- Commit on a host ----

std::uint32_t prepareCommitLocal(const Fspath::t& root, const std::string& magic) {
  if (ast().flushHook) ast().flushHook(root);
  std::string g = thisRootsGlobalName(root);
  archive a = NoArchive{};
  try {
    a = getArchive(g);
  } catch (const Failure::NotFound&) {
  }
  Proplist::t props = Proplist::empty();
  try {
    props = getArchiveProps(g);
  } catch (const Failure::NotFound&) {
  }
  std::uint32_t sum = checksum(a);
  Os::createParivoDir();
  storeArchiveLocal(fileOf(root, archiveKind::ScratchArchive), g, a, sum, magic, props);
  crashPoint("prepareCommit");
  return sum;
}

void commitArchiveLocal(const Fspath::t& root) {
  Util::convertUnixErrorsToFatal("committing", [&] {
    System::ops().rename(fileOf(root, archiveKind::ScratchArchive),
                         fileOf(root, archiveKind::NewArchive));
    syncProgramDir();
  });
  crashPoint("commitArchive");
}

void postCommitArchiveLocal(const Fspath::t& root) {
  System::fspath tm = fileOf(root, archiveKind::NewArchive);
  System::fspath ar = fileOf(root, archiveKind::MainArchive);
  debug([&] { Util::msg("Copying archive %s to %s\n", tm, ar); });
  Util::convertUnixErrorsToFatal("copying archive", [&] {
    System::FullOps& ops = System::ops();
    unlinkIfPresent(ar);
    syncProgramDir();
    crashPoint("postCommitRemoved");
    try {
      ops.link(tm, ar);
    } catch (const Failure::SyscallError&) {
      // No hard links on this file system: a copy, on the disk before the
      // new archive may go.
      auto out = ops.open_out_gen(
          {System::ChannelOpenFlag::WrOnly, System::ChannelOpenFlag::Create,
           System::ChannelOpenFlag::Trunc, System::ChannelOpenFlag::Binary},
          0600, ar);
      ops.chmod(ar, 0600);
      auto in = ops.open_in_bin(tm);
      Putil::readWrite(*in, *out, [](int) {});
      in->close();
      out->close();
      ops.fsync(ar);
    }
    syncProgramDir();
  });
  // The next optimistic load in this process knows the file as its own.
  setArchiveFileInfo(thisRootsGlobalName(root), Fileinfo::getOwn(ar));
  crashPoint("postCommitArchive");
}

void removeArchiveLocal(const Fspath::t& root, archiveKind kind) {
  System::fspath f = fileOf(root, kind);
  debug([&] { Util::msg("Removing archive %s\n", f); });
  Util::convertUnixErrorsToFatal("removing archive", [&] {
    unlinkIfPresent(f);
    syncProgramDir();
  });
  if (kind == archiveKind::NewArchive) crashPoint("removeArchive");
}

// ---- The client ----

Lwt::thread<loadResult> loadArchives(bool optimistic) {
  auto t = onEveryRoot(*ast().loadArchive, optimistic);
  std::vector<answer> answers = co_await t;
  bool identical = archivesIdentical(answers);
  if (!optimistic && !identical) {
    // A host that set its archive aside for its header is the reason, and
    // the user must be told which one and why, not to look at host names.
    auto n = onEveryRoot(*ast().headerNote, std::monostate{});
    std::vector<std::optional<std::string>> notes = co_await n;
    std::string reasons;
    for (const auto& x : notes)
      if (x) reasons += *x + "\n";
    if (!reasons.empty())
      throw Util::Fatal(
          "The archives of these roots are not identical on the two hosts.\n" + reasons +
          "To synchronize from scratch, move the archive files of these roots on each machine to "
          "some other directory (or run " +
          Putil::programName() + " once with -ignorearchives).\n");
    throw Util::Fatal(
        std::string("Internal error: On-disk archives are not identical.\n") + "\n" +
        "This can happen when both machines have the same hostname.\n" +
        "It can also happen when the two copies of the program were built with\n" +
        "compilers of different major versions.\n" + "\n" +
        "If this is not the case and you get this message repeatedly, please:\n" +
        "  a) Report the problem to the users' mailing list, with the\n" +
        "     versions of the program and of the systems on both machines.\n" +
        "  b) Move the archive files on each machine to some other directory\n" +
        "     (in case they may be useful for debugging).\n" +
        "     The archive files on this machine are in the directory\n" +
        Pprintf::sprintf("       %s\n", Os::parivoDir()) + "     and have names of the form\n" +
        "       arXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n" +
        "     where the X's are a hexidecimal number .\n" +
        "  c) Run parivo again to synchronize from scratch.\n");
  }
  co_return loadResult{identical, std::move(answers)};
}

Lwt::thread<void> lockArchives() {
  PV_ASSERT(!ast().locked);
  auto lock = *ast().lockArchive;
  auto t = Globals::allRootsMap<outcome<std::optional<std::string>>>(
      [lock](root r) { return capture<std::optional<std::string>>(lock(r, std::monostate{})); });
  std::vector<outcome<std::optional<std::string>>> outs = co_await t;
  std::exception_ptr failure;
  std::vector<std::string> texts;
  for (const auto& o : outs) {
    if (o.failure && !failure) failure = o.failure;
    if (o.value && *o.value) texts.push_back(**o.value);
  }
  if (failure || (!texts.empty() && !Prefs::read(ast().ignorelocks))) {
    // Release what this attempt took, whatever else failed.
    std::vector<root> rs = Globals::rootsList();
    for (std::size_t i = 0; i < outs.size() && i < rs.size(); ++i) {
      if (outs[i].failure || !outs[i].value || *outs[i].value) continue;
      try {
        auto u = (*ast().unlockArchive)(rs[i], std::monostate{});
        co_await u;
      } catch (...) {
      }
    }
    if (failure) std::rethrow_exception(failure);
    std::vector<std::string> lines = {
        "Warning: the archives are locked.  ",
        "If no other instance of " + Putil::programName() +
            " is running, the locks should be removed."};
    lines.insert(lines.end(), texts.begin(), texts.end());
    lines.push_back("Please delete lock files as appropriate and try again.");
    throw Util::Fatal(joinLines(lines));
  }
  ast().locked = true;
  ast().lockedRoots = Globals::rootsList();
}

Lwt::thread<void> unlockArchives() {
  if (!ast().locked) co_return;
  ast().locked = false;
  std::vector<root> rs;
  rs.swap(ast().lockedRoots);
  // Every host's lock goes, even when another host cannot be reached or
  // does not answer: all are asked at once, none waits for another.
  std::exception_ptr failure;
  using asked = decltype((*ast().unlockArchive)(std::declval<root>(), std::monostate{}));
  std::vector<asked> all;
  for (const root& r : rs) {
    try {
      all.push_back((*ast().unlockArchive)(r, std::monostate{}));
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  for (const asked& t : all) {
    try {
      auto u = t;
      co_await u;
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

bool holdsLocksOfTheseRoots() {
  return ast().locked && ast().lockedRoots == Globals::rootsList();
}

Lwt::thread<void> holdArchiveLocks() {
  if (holdsLocksOfTheseRoots()) co_return;
  if (ast().locked) co_await unlockArchives();
  co_await lockArchives();
}

namespace {
// Runs the action under the locks it took, and releases them whatever
// happens; a failure of the release does not hide the action's.
Lwt::thread<void> underLocks(std::function<Lwt::thread<void>()> action) {
  std::exception_ptr failed;
  try {
    co_await Lwt::apply(action);
  } catch (...) {
    failed = std::current_exception();
  }
  try {
    co_await unlockArchives();
  } catch (...) {
    if (!failed) failed = std::current_exception();
  }
  if (failed) std::rethrow_exception(failed);
}

const char* const kNoArchivesClosing =
    "Parivo is free software, made by the people who use it. If it keeps your\n"
    "files in step, consider helping it along: see the project's web pages at\n"
    "https://parivo.org for how to take part.\n";
}  // namespace

Lwt::thread<void> doArchiveCrashRecovery() {
  // A scratch archive is never used: one left alone by a commit the hosts
  // did not finish agreeing on only takes room.
  co_await onEveryRootToTheEnd(*ast().removeArchive, archiveKind::ScratchArchive);
  auto e = onEveryRoot(*ast().archivesExist, std::monostate{});
  std::vector<std::pair<bool, bool>> flags = co_await e;
  bool allNew = std::all_of(flags.begin(), flags.end(), [](const auto& f) { return f.second; });
  bool someNew = std::any_of(flags.begin(), flags.end(), [](const auto& f) { return f.second; });
  std::string prog = Putil::programName();
  // Whoever shows a warning says that it is one: the texts do not.
  if (allNew) {
    Util::warn(Pprintf::sprintf(
        "%s may have terminated abnormally last time.\nA new archive exists on all hosts: I'll "
        "use them.\n",
        prog));
    co_await onEveryRootToTheEnd(*ast().postCommitArchive, std::monostate{});
    co_await onEveryRootToTheEnd(*ast().removeArchive, archiveKind::NewArchive);
  } else if (someNew) {
    Util::warn(Pprintf::sprintf(
        "%s may have terminated abnormally last time.\nA new archive exists on some hosts only; "
        "it will be ignored.\n",
        prog));
    co_await onEveryRootToTheEnd(*ast().removeArchive, archiveKind::NewArchive);
  }
  // Installing the new archives may have supplied a main archive that a
  // crash had removed: decide on what is there now.
  if (someNew) {
    auto again = onEveryRoot(*ast().archivesExist, std::monostate{});
    flags = co_await again;
  }
  bool allMain = std::all_of(flags.begin(), flags.end(), [](const auto& f) { return f.first; });
  bool someMain = std::any_of(flags.begin(), flags.end(), [](const auto& f) { return f.first; });
  if (allMain) {
    setFoundArchives(true);
  } else if (someMain) {
    auto n = onEveryRoot(*ast().archiveName, archiveKind::MainArchive);
    std::vector<fileName> names = co_await n;
    std::vector<std::string> lines = {"Warning: inconsistent state.  ",
                                      "The archive file is missing on some hosts.",
                                      "For safety, the remaining copies should be deleted."};
    for (const auto& [file, host, exists] : names)
      lines.push_back(Pprintf::sprintf("  Archive %s on host %s %s", file, host,
                                       exists ? "should be DELETED" : "is MISSING"));
    lines.push_back("Please delete archive files as appropriate and try again");
    lines.push_back("or invoke Parivo with -ignorearchives flag.");
    throw Util::Fatal(joinLines(lines));
  } else {
    setFoundArchives(false);
    std::string roots;
    for (const root& r : Globals::rootsList())
      roots += (roots.empty() ? "" : "\n\t") + Common::root2string(r);
    Util::warn(
        "No archive files were found for these roots, whose canonical names are:\n\t" + roots +
        "\nThis can happen either\n" +
        "because this is the first time you have synchronized these roots, \n" +
        "or because you have upgraded Parivo to a new version with a different\n" +
        "archive format.  \n\n" +
        "Update detection may take a while on this run if the replicas are \n" + "large.\n\n" +
        "Parivo will assume that the 'last synchronized state' of both replicas\n" +
        "was completely empty.  This means that any files that are different\n" +
        "will be reported as conflicts, and any files that exist only on one\n" +
        "replica will be judged as new and propagated to the other replica.\n" +
        "If the two replicas are identical, then no changes will be reported.\n\n" +
        "If you see this message repeatedly, it may be because one of your machines\n" +
        "is getting its address from DHCP, which is causing its host name to change\n" +
        "between synchronizations.  See the documentation for the PARIVOLOCALHOSTNAME\n" +
        "environment variable for advice on how to correct this.\n" + "\n" + kNoArchivesClosing);
  }
}

Lwt::thread<bool> canMakeCaseSensitive() {
  auto t = Globals::allRootsMap<bool>(
      [](root r) { return Remote::commandAvailable(r, "makeCaseSensitive"); });
  std::vector<bool> all = co_await t;
  co_return std::all_of(all.begin(), all.end(), [](bool b) { return b; });
}

Lwt::thread<void> checkArchiveCaseSensitivity() {
  root local = Globals::localRoot();
  std::string g = thisRootsGlobalName(local.fspath);
  std::string current = Case::ops().modeDesc();
  std::string recorded = current;
  try {
    recorded = Proplist::find(caseModeKey(), getArchiveProps(g));
  } catch (const Failure::NotFound&) {
  }
  if (recorded == current) co_return;
  if (recorded == Case::caseSensitiveModeDesc) {
    auto c = canMakeCaseSensitive();
    if (co_await c) {
      co_await onEveryRootToTheEnd(*ast().makeCaseSensitive, std::monostate{});
      co_return;
    }
  }
  auto n = onEveryRoot(*ast().archiveName, archiveKind::MainArchive);
  std::vector<fileName> names = co_await n;
  std::vector<std::pair<std::string, std::string>> fh;
  for (const auto& [file, host, exists] : names) fh.emplace_back(file, host);
  throw Util::Fatal(incompatibleCaseModesText(current, recorded, fh));
}

Lwt::thread<void> dumpArchives() {
  return onEveryRootToTheEnd(*ast().dumpArchive, std::monostate{});
}

Lwt::thread<void> commitUpdatesThread() {
  debug([] { Util::msg("Updating archives\n"); });
  // A run holds its locks from loading to its end; a commit outside such a
  // run takes them for itself.
  bool own = !holdsLocksOfTheseRoots();
  std::function<Lwt::thread<void>()> commit = []() -> Lwt::thread<void> {
    std::string magic = commitMagic();
    auto p = onEveryRoot(*ast().prepareCommit, magic);
    std::vector<std::uint32_t> sums = co_await p;
    bool same = std::all_of(sums.begin(), sums.end(), [&](std::uint32_t s) { return s == sums[0]; });
    if (same) {
      co_await onEveryRootToTheEnd(*ast().commitArchive, std::monostate{});
      co_await onEveryRootToTheEnd(*ast().postCommitArchive, std::monostate{});
      co_await onEveryRootToTheEnd(*ast().removeArchive, archiveKind::NewArchive);
      co_return;
    }
    co_await unlockArchives();
    Util::msg("Dumping archives to ~/parivo.dump on both hosts\n");
    co_await onEveryRootToTheEnd(*ast().dumpArchive, std::monostate{});
    Util::msg("Finished dumping archives\n");
    throw Util::Fatal(std::string("Internal error: New archives are not identical.\n") +
                      "Retaining original archives.  " +
                      "Please run Parivo again to bring them up to date.\n");
  };
  if (!own) {
    co_await Lwt::apply(commit);
    co_return;
  }
  co_await lockArchives();
  co_await underLocks(commit);
}

void commitUpdates() {
  Lwt_unix::run(commitUpdatesThread());
}

void initArchive() {
  if (gArchive) return;
  gArchive = new ArchiveState;  // lives as long as the process
  ArchiveState& s = *gArchive;
  s.ignorearchives = Prefs::createBool(
      {.name = "ignorearchives",
       .dflt = false,
       .doc = "!ignore existing archive files",
       .fulldoc = "When this preference is set, Parivo will ignore any existing archive files "
                  "and behave as though it were being run for the first time on these "
                  "replicas.  It is not a good idea to set this option in a profile: it is "
                  "intended for command-line use."});
  s.ignorelocks = Prefs::createBool(
      {.name = "ignorelocks",
       .dflt = false,
       .doc = "!ignore locks left over from previous run (dangerous!)",
       .fulldoc = "When this preference is set, Parivo will ignore any lock files that may "
                  "have been left over from a previous run of Parivo that was interrupted "
                  "while reading or writing archive files; by default, when Parivo sees "
                  "these lock files it will stop and request manual intervention.  This "
                  "option should be set only if you are positive that no other instance of "
                  "Parivo might be concurrently accessing the same archive files (e.g., "
                  "because there was only one instance of Parivo running and it has just "
                  "crashed or you have just killed it).  It is probably not a good idea to "
                  "set this option in a profile: it is intended for command-line use."});
  s.archiveName = rootCmd<archiveKind, fileName>(
      "archiveName", [](const Fspath::t& r, archiveKind k) {
        std::string file = Update::archiveName(r, k).first;
        return fileName{file, Os::myCanonicalHostName(),
                        System::ops().file_exists(Os::fileInParivoDir(file))};
      });
  s.removeArchive = unitCmd<archiveKind>("removeArchive", removeArchiveLocal);
  s.commitArchive = unitCmd<std::monostate>(
      "commitArchive", [](const Fspath::t& r, std::monostate) { commitArchiveLocal(r); });
  s.postCommitArchive = unitCmd<std::monostate>(
      "postCommitArchive", [](const Fspath::t& r, std::monostate) { postCommitArchiveLocal(r); });
  s.dumpArchive = unitCmd<std::monostate>(
      "dumpArchive", [](const Fspath::t& r, std::monostate) { dumpArchiveLocal(r); });
  s.makeCaseSensitive = unitCmd<std::monostate>(
      "makeCaseSensitive",
      [](const Fspath::t& r, std::monostate) { makeCaseSensitive(thisRootsGlobalName(r)); });
  s.loadArchive = rootCmd<bool, answer>("loadArchive", loadArchiveOnHost);
  s.lockArchive = rootCmd<std::monostate, std::optional<std::string>>(
      "lockArchive", [](const Fspath::t& r, std::monostate) { return lockArchiveLocal(r); });
  s.unlockArchive = unitCmd<std::monostate>(
      "unlockArchive", [](const Fspath::t& r, std::monostate) { unlockArchiveLocal(r); });
  // A server whose client is gone (killed, or its connection lost) holds
  // locks for nobody.
  Remote::atSessionEnd([] { releaseHeldLocksLocal(); });
  s.archivesExist = rootCmd<std::monostate, std::pair<bool, bool>>(
      "archivesExist", [](const Fspath::t& r, std::monostate) { return archivesExistLocal(r); });
  s.prepareCommit = rootCmd<std::string, std::uint32_t>("prepareCommit", prepareCommitLocal);
  s.headerNote = rootCmd<std::monostate, std::optional<std::string>>(
      "archiveHeaderMismatch",
      [](const Fspath::t& r, std::monostate) -> std::optional<std::string> {
        std::optional<std::string> why = headerMismatch(thisRootsGlobalName(r));
        if (!why) return std::nullopt;
        return Pprintf::sprintf("The archive file %s on host %s was not used: %s.",
                                Update::archiveName(r, archiveKind::MainArchive).first,
                                Os::myCanonicalHostName(), *why);
      });
}

void initCommitService() {
  // Reconciliation commits, measures and marks through this module; the
  // services another module installed stay.
  Recon::Services s = Recon::setServices({});
  s.commitUpdates = [] { commitUpdates(); };
  if (!s.updateSize)
    s.updateSize = [](const Path::t& p, const Common::updateItem& ui) {
      size z = updateSize(p, ui);
      return std::pair<int, std::int64_t>(z.first, z.second);
    };
  if (!s.markEqual) s.markEqual = [](const Recon::equalTree& t) { markEqual(t); };
  Recon::setServices(std::move(s));
}

Lwt::thread<std::tuple<std::string, std::string, bool>> archiveNameOnRoot(Common::root root,
                                                                          archiveKind kind) {
  return (*ast().archiveName)(root, kind);
}
Lwt::thread<void> dumpArchiveOnRoot(Common::root root) {
  auto t = (*ast().dumpArchive)(root, std::monostate{});
  co_await t;
}
Lwt::thread<void> makeCaseSensitiveOnRoot(Common::root root) {
  auto t = (*ast().makeCaseSensitive)(root, std::monostate{});
  co_await t;
}

}  // namespace Update

// The entry of update detection: the client loads and checks both
// archives and asks each replica's host to walk its replica; a host walks
// only what its file watcher reported when the interface asks for that and
// nothing that decides the walk changed since the watcher was started.
namespace Update {

namespace {

using findArg = std::tuple<bool, std::vector<Path::t>, subpathsArg>;

struct FindState {
  Prefs::pref<std::vector<std::string>> mountpoint;
  // archive hash -> (directory stamp, paths) of the scan that started the
  // older watcher for that root.
  std::unordered_map<std::string, std::pair<std::int64_t, std::vector<Path::t>>> watched{7};
  std::optional<Remote::rootCmdClient<findArg, std::vector<findResult>>> find;
};
FindState* gFind = nullptr;
FindState& fst() {
  PV_ASSERT(gFind != nullptr);
  return *gFind;
}

// Whether the path y is the path x or lies below it.
bool isPrefixOf(const std::vector<Name::t>& x, const std::vector<Name::t>& y) {
  if (x.size() > y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!Name::eq(x[i], y[i])) return false;
  return true;
}

// The path as spelled in this replica's archive, as far as the archive
// knows it: a path that is not scanned still names the same files on both
// sides.
Path::local translateThroughArchive(const archive& a, const Path::t& p) {
  Path::local out;
  const archive* cur = &a;
  for (const Name::t& n : Path::toNames(p)) {
    const NameMapEntry* e = nullptr;
    if (const auto* d = cur ? std::get_if<ArchiveDir>(cur) : nullptr) e = d->children.findi(n);
    out = Path::child(out, e ? e->name : n);
    cur = e ? &e->value.a : nullptr;
  }
  return out;
}

std::string pathsText(const std::vector<Path::t>& paths) {
  std::string s;
  for (const Path::t& p : paths) s += (s.empty() ? "" : " ") + Path::toString(p);
  return s;
}

std::optional<pathTree> childTree(const pathTree& t, const Name::t& n) {
  for (const auto& [k, sub] : t.children)
    if (Name::compare(k, n) == 0) return sub;
  return std::nullopt;
}

void setChild(pathTree& t, const Name::t& n, pathTree sub) {
  auto it = std::lower_bound(t.children.begin(), t.children.end(), n, [](const auto& e, const Name::t& k) {
    return Name::compare(e.first, k) < 0;
  });
  if (it != t.children.end() && Name::compare(it->first, n) == 0)
    it->second = std::move(sub);
  else
    t.children.insert(it, {n, std::move(sub)});
}

}  // namespace

const Prefs::pref<std::vector<std::string>>& mountpointPref() {
  return fst().mountpoint;
}

// ---- Path trees ----

std::optional<pathTree> addPathToTree(const Path::t& p, const std::optional<pathTree>& t) {
  auto split = Path::deconstruct(p);
  if (!split) return pathTree{};
  const auto& [n, rest] = *split;
  if (t && t->leaf) return t;
  pathTree node{false, {}};
  if (t) node = *t;
  setChild(node, n, *addPathToTree(rest, t ? childTree(*t, n) : std::nullopt));
  return node;
}

std::optional<pathTree> pathTreeOfList(const std::vector<Path::t>& paths) {
  std::optional<pathTree> t;
  for (const Path::t& p : paths) t = addPathToTree(p, t);
  return t;
}

std::optional<pathTree> removePathFromTree(const Path::t& p, const pathTree& t) {
  auto split = Path::deconstruct(p);
  if (!split) return std::nullopt;
  if (t.leaf) return t;
  const auto& [n, rest] = *split;
  std::optional<pathTree> sub = childTree(t, n);
  if (!sub) return t;
  pathTree node = t;
  if (std::optional<pathTree> left = removePathFromTree(rest, *sub)) {
    setChild(node, n, std::move(*left));
    return node;
  }
  node.children.erase(std::find_if(node.children.begin(), node.children.end(),
                                   [&](const auto& e) { return Name::compare(e.first, n) == 0; }));
  if (node.children.empty()) return std::nullopt;
  return node;
}

std::optional<pathTree> getSubTree(const Path::t& p, const std::optional<pathTree>& t) {
  if (!t) return std::nullopt;
  auto split = Path::deconstruct(p);
  if (!split) return t;
  if (t->leaf) return t;
  const auto& [n, rest] = *split;
  std::optional<pathTree> sub = childTree(*t, n);
  if (!sub) return std::nullopt;
  return getSubTree(rest, sub);
}

std::vector<std::pair<Path::t, std::optional<pathTree>>> filterPaths(
    const std::vector<Path::t>& paths, const std::vector<Path::t>& changes) {
  std::vector<std::size_t> order(paths.size());
  std::iota(order.begin(), order.end(), 0);
  // Deeper and later paths first, so that a change goes only to the
  // longest path above it.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    int c = Path::compare(paths[a], paths[b]);
    return c > 0 || (c == 0 && a > b);
  });
  std::optional<pathTree> t = pathTreeOfList(changes);
  std::vector<std::optional<pathTree>> trees(paths.size());
  for (std::size_t i : order) {
    trees[i] = getSubTree(paths[i], t);
    if (t) t = removePathFromTree(paths[i], *t);
  }
  std::vector<std::pair<Path::t, std::optional<pathTree>>> out;
  for (std::size_t i = 0; i < paths.size(); ++i) out.emplace_back(paths[i], std::move(trees[i]));
  return out;
}

// ---- On the replica's host ----

std::int64_t checkNoUpdatePredicateChange(const std::string& globalName) {
  updatePredicates current = {
      {"immutable", Pred::extern_(immutablePred())},
      {"immutablenot", Pred::extern_(immutablenotPred())},
      {"ignore", Pred::extern_(Globals::ignore())},
      {"ignorenot", Pred::extern_(Globals::ignorenot())},
      {"follow", Pred::extern_(Path::follow())},
  };
  bool rsrc = Prefs::read(Osx::rsrcAux());
  Proplist::t props = Proplist::empty();
  try {
    props = getArchiveProps(globalName);
  } catch (const Failure::NotFound&) {
  }
  auto lookup = [&](const auto& key) -> std::optional<std::decay_t<decltype(Proplist::find(key, props))>> {
    try {
      return Proplist::find(key, props);
    } catch (const Failure::NotFound&) {
      return std::nullopt;
    }
  };
  updatePredicates recorded = lookup(updatePredicatesKey()).value_or(updatePredicates{});
  std::optional<bool> recordedRsrc = lookup(rsrcPrefKey());
  std::optional<Marshal::Int64> stamp = lookup(unchangedDirStampKey());
  if (recorded == current && recordedRsrc && *recordedRsrc == rsrc && stamp) return stamp->value;
  std::int64_t fresh = Props::freshDirStamp();
  // Made within the millisecond of the old one, it would keep the marks
  // it must void.
  if (stamp && fresh == stamp->value) ++fresh;
  props = Proplist::add(rsrcPrefKey(), rsrc, props);
  props = Proplist::add(updatePredicatesKey(), current, props);
  props = Proplist::add(unchangedDirStampKey(), Marshal::Int64(fresh), props);
  setArchivePropsLocal(globalName, std::move(props));
  return fresh;
}

void abortIfAnyMountpointsAreMissing(const Fspath::t& root) {
  for (const std::string& text : Prefs::read(fst().mountpoint)) {
    Path::t p = Path::fromString(text);
    if (Fileinfo::get(false, root, Path::forceLocal(p)).kind == Fileinfo::typ::ABSENT)
      throw Util::Fatal(Pprintf::sprintf(
          "Path %s / %s is designated as a mountpoint, but points to nothing on host %s\n",
          Fspath::toString(root), Path::toString(p), Os::myCanonicalHostName()));
  }
}

namespace {
// The archive hashes whose temporary files a walk of root may treat as
// left by an earlier run: none unless this process holds root's lock;
// then root's own and those of the other roots of this run on this host
// whose locks it holds too (a run with both roots on one host names the
// temporary files of both replicas after one of them).
std::vector<std::string> leftoverHashes(const Fspath::t& root, const std::string& hash) {
  auto held = [](const std::string& h) {
    return ast().heldLocks.count(Os::fileInParivoDir(archiveFileName(h, archiveKind::LockFile))) >
           0;
  };
  std::vector<std::string> out;
  if (!held(hash)) return out;
  out.push_back(hash);
  for (const Common::root& r : Globals::rootsList()) {
    if (!std::holds_alternative<Common::LocalHost>(r.host) || r.fspath == root) continue;
    std::string h = archiveHashOf(thisRootsGlobalName(r.fspath), getRootsName());
    if (held(h) && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  return out;
}
}  // namespace

std::vector<findResult> findLocal(bool wantWatch, const Fspath::t& root,
                                  const std::vector<Path::t>& paths, const subpathsArg& subpaths) {
  debug([&] { Util::msg("findLocal %s (%s)\n", Fspath::toDebugString(root), pathsText(paths)); });
  std::string hash = archiveHash(root);
  Os::includeInTempNames(hash);
  // Under this replica's lock no other run of the pair uses its temporary
  // files: those the walk finds were left by an earlier run.
  struct Cleanup {
    explicit Cleanup(const std::vector<std::string>& hashes) { Os::setLeftoverCleanup(hashes); }
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;
    ~Cleanup() { Os::setLeftoverCleanup({}); }
  } cleanup(leftoverHashes(root, hash));
  std::string g = thisRootsGlobalName(root);
  // The walk reads the stored archive in place and builds only what
  // changed: a copy of a whole archive per run costs as much as a walk.
  // Nothing can change the stored archive meanwhile, as the walk runs to
  // its end without letting another command in, and a walk that fails
  // leaves it as it was.
  static const archive kNoArchive = NoArchive{};
  const archive* stored = &kNoArchive;
  try {
    stored = &getArchive(g);
  } catch (const Failure::NotFound&) {
  }
  std::optional<archive> updated;
  std::int64_t dirStamp = checkNoUpdatePredicateChange(g);
  scanInfo settings;
  settings.fastCheck = useFastChecking();
  settings.dirFastCheck = settings.fastCheck && Util::osType() == Util::OsType::Unix;
  settings.dirStamp = dirStamp;
  settings.archHash = hash;
  settings.showStatus = !Trace::runningAsServer();
  Fpcache::init(settings.fastCheck, Prefs::read(ignorearchivesPref()),
                Os::fileInParivoDir(Update::archiveName(root, archiveKind::FingerprintCache).first));
  std::vector<std::pair<Path::t, std::optional<pathTree>>> scan;
  auto w = fst().watched.find(hash);
  bool unchanged = w != fst().watched.end() && w->second.first == dirStamp &&
                   std::equal(w->second.second.begin(), w->second.second.end(), paths.begin(),
                              paths.end(), [](const Path::t& x, const Path::t& y) {
                                return Path::compare(x, y) == 0;
                              });
  if (subpaths && unchanged) {
    std::vector<Path::t> wanted = subpaths->first;
    for (const Path::t& p : Fswatchold::getChanges(hash))
      if (!isIgnored(p)) wanted.push_back(p);
    scan = filterPaths(paths, wanted);
  } else {
    if (wantWatch && Fswatchold::start(hash, root))
      fst().watched[hash] = {dirStamp, paths};
    else
      fst().watched.erase(hash);
    for (const Path::t& p : paths) scan.emplace_back(p, pathTree{});
  }
  // The directories a walk only marks are listed instead of copied, and
  // marked once every path is walked, so that a failure still leaves the
  // stored archive as it was. Each walk must then see the same directories
  // as if the earlier walks had marked them: the paths must not overlap.
  // In name order a path comes just before the paths below it, so
  // neighbours tell whether any two overlap.
  std::vector<dirMark> marks;
  std::vector<std::vector<Name::t>> walked;
  for (const auto& [p, tree] : scan)
    if (tree) walked.push_back(Path::toNames(p));
  std::sort(walked.begin(), walked.end(), [](const auto& x, const auto& y) {
    return std::lexicographical_compare(
        x.begin(), x.end(), y.begin(), y.end(),
        [](const Name::t& a, const Name::t& b) { return Name::compare(a, b) < 0; });
  });
  bool disjoint = true;
  for (std::size_t i = 1; i < walked.size() && disjoint; ++i)
    disjoint = !isPrefixOf(walked[i - 1], walked[i]);
  if (disjoint) settings.marks = &marks;
  std::vector<findResult> out(scan.size());
  try {
    for (std::size_t k = scan.size(); k-- > 0;) {
      const auto& [p, tree] = scan[k];
      const archive& a = updated ? *updated : *stored;
      if (tree && !isIgnored(p)) {
        walkResult r = buildUpdate(a, root, p, Path::local{}, p, *tree, settings);
        if (r.root) updated = std::move(*r.root);
        out[k] = findResult{std::move(r.translated), std::move(r.item), std::move(r.parentProps)};
      } else {
        out[k] = findResult{translateThroughArchive(a, p), Common::updateItem{Common::NoUpdates{}},
                            std::nullopt};
      }
    }
  } catch (...) {
    Fpcache::finish();
    throw;
  }
  Fpcache::finish();
  if (updated) {
    applyDirMarks(*updated, marks);
    setArchiveLocal(g, std::move(*updated));
  } else if (stored == &kNoArchive) {
    setArchiveLocal(g, NoArchive{});
  } else {
    // The stored one stays, its directories marked in place.
    applyDirMarks(archiveForUpdate(g), marks);
    debugSettingArchive(g);
  }

  abortIfAnyMountpointsAreMissing(root);
  return out;
}

// ---- On the client ----

namespace {
Lwt::thread<std::vector<std::pair<findResult, findResult>>> findUnderLocks(
    bool wantWatch, std::vector<Path::t> paths, subpathsArg subpaths) {
  auto l = loadArchives(true);
  loadResult loaded = co_await l;
  if (!loaded.identical) {
    co_await doArchiveCrashRecovery();
    auto full = loadArchives(false);
    co_await full;
  }
  co_await checkArchiveCaseSensitivity();
  if (Prefs::read(dumpArchivesPref())) co_await dumpArchives();
  Trace::timer timer = Trace::startTimer("Collecting changes");
  auto cmd = *fst().find;
  findArg arg{wantWatch, paths, subpaths};
  auto t = Globals::allRootsMapWithWaitingAction<std::vector<findResult>>(
      [cmd, arg](Common::root r) {
        debug([&] { Util::msg("findOnRoot %s\n", Common::root2string(r)); });
        return cmd(r, arg);
      },
      [](Common::root r) {
        if (std::holds_alternative<Common::RemoteHost>(r.host)) {
          Putil::showUpdateStatus("");
          Trace::statusDetail("Waiting for changes from server");
        }
      });
  // The update trees are moved along, never copied: a first run's trees
  // hold every path of the replicas.
  std::vector<std::vector<findResult>> per = co_await Lwt::take(t);
  Trace::showTimer(timer);
  std::vector<std::pair<findResult, findResult>> out;
  if (per.size() == 2) {
    if (per[0].size() != per[1].size())
      throw Util::Fatal("Internal error: the hosts answered for different numbers of paths");
    for (std::size_t i = 0; i < per[0].size(); ++i)
      out.emplace_back(std::move(per[0][i]), std::move(per[1][i]));
  }
  Trace::status("");
  co_return out;
}
}  // namespace

Lwt::thread<std::vector<std::pair<findResult, findResult>>> findUpdatesThread(
    bool wantWatch, std::vector<Path::t> paths, subpathsArg subpaths) {
  // The locks are taken before the archives are read and held to the end
  // of the run (the interface releases them): another run of these roots
  // meanwhile would change what this one has seen and would find this
  // run's writes. A detection that fails ends the run's hold.
  co_await holdArchiveLocks();
  std::exception_ptr failed;
  try {
    auto t = findUnderLocks(wantWatch, std::move(paths), std::move(subpaths));
    co_return co_await Lwt::take(t);
  } catch (...) {
    failed = std::current_exception();
  }
  try {
    co_await unlockArchives();
  } catch (...) {
  }
  std::rethrow_exception(failed);
}

std::vector<std::pair<findResult, findResult>> findUpdatesOnPaths(
    bool wantWatch, const std::vector<Path::t>& paths, const subpathsArg& subpaths) {
  return Lwt_unix::run(findUpdatesThread(wantWatch, paths, subpaths));
}

std::vector<std::pair<findResult, findResult>> findUpdates(bool wantWatch,
                                                          const subpathsArg& subpaths) {
  return findUpdatesOnPaths(wantWatch, Prefs::read(Globals::paths()), subpaths);
}

void initFind() {
  if (gFind) return;
  gFind = new FindState;  // lives as long as the process
  FindState& s = *gFind;
  s.mountpoint = Prefs::createStringList(
      {.name = "mountpoint",
       .doc = "!abort if this path does not exist",
       .fulldoc = "Including the preference \\texttt{-mountpoint PATH} causes Parivo to "
                  "double-check, at the end of update detection, that \\texttt{PATH} exists "
                  "and abort if it does not.  This is useful when Parivo is used to synchronize "
                  "removable media.  This preference can be given more than once."});
  s.find = Remote::registerRootCmd<findArg, std::vector<findResult>>(
      "find", [](Fspath::t root, findArg a) -> Lwt::thread<std::vector<findResult>> {
        try {
          return Lwt::return_(
              findLocal(std::get<0>(a), root, std::get<1>(a), std::get<2>(a)));
        } catch (...) {
          return Lwt::fail<std::vector<findResult>>(std::current_exception());
        }
      });
}

}  // namespace Update

// The archive changes propagation asks for, and the module's root commands.
//
// Every change here is made in place on the stored archive: a path is
// walked down once, its entry changed, and the walk climbs back up removing
// what became empty. Copying the levels on the way, as a persistent map
// would, costs the whole archive per call in a value-semantics tree of a
// million entries.
// The tree of a markEqual request travels as its variant would: a node is
// block 0 (children, optional value), a leaf block 1 (value).
template <typename K, typename V>
struct Marshal::Codec<Tree::t<K, V>> {
  using T = Tree::t<K, V>;
  static void write(Writer& w, const T& t) {
    if (const auto* l = std::get_if<typename T::Leaf>(&t.node)) {
      w.writeBlock(1, 1);
      w.write(l->value);
      return;
    }
    const auto& n = std::get<typename T::Node>(t.node);
    w.writeBlock(0, 2);
    w.write(n.children);
    w.write(n.value);
  }
  static void read(Reader& r, T& t) {
    Reader::Block b = r.readBlock();
    if (b.tag == 1 && b.size == 1) {
      typename T::Leaf l;
      r.read(l.value);
      t.node = std::move(l);
      return;
    }
    if (b.tag != 0 || b.size != 2) Reader::illFormed();
    typename T::Node n;
    r.read(n.children);
    r.read(n.value);
    t.node = std::move(n);
  }
};

namespace Update {

namespace {

// Internal invariants: detection and propagation never break them, so a
// break is a programming error, not the user's.
[[noreturn]] void internalError(const std::string& what) {
  Failure::assertionFailed(__FILE__, __LINE__, what);
}

struct PropagateState {
  stasherFun stasher = [](const Fspath::t&, const Path::local&) {};
  std::optional<Remote::rootCmdClient<Path::t, Path::local>> translatePath;
  std::optional<Remote::rootCmdClient<replicaEqualTree, void>> markEqual;
  std::optional<Remote::rootCmdClient<std::pair<Path::t, archive>, void>> replaceArchive;
  std::optional<Remote::rootCmdClient<std::monostate, void>> inspectFilesystem;
};
PropagateState* gProp = nullptr;
PropagateState& ps() {
  PV_ASSERT(gProp != nullptr);
  return *gProp;
}

const archive& noArchive() {
  static const archive none = NoArchive{};
  return none;
}

archive& storedArchive(const Fspath::t& fspath) {
  std::string g = thisRootsGlobalName(fspath);
  try {
    return archiveForUpdate(g);
  } catch (const Failure::NotFound&) {
    throw Util::Fatal(Pprintf::sprintf("No archive is loaded for root %s", g));
  }
}

std::int64_t ressStampLength(const Osx::ressStamp& r) {
  if (const auto* h = std::get_if<Osx::HfsRess>(&r)) return h->length.value;
  if (const auto* a = std::get_if<Osx::AppleDoubleStamp>(&r)) return a->length.value;
  return 0;
}

Osx::ressInfo ressStampAsInfo(const Osx::ressStamp& r) {
  if (const auto* h = std::get_if<Osx::HfsRess>(&r)) return *h;
  if (const auto* a = std::get_if<Osx::AppleDoubleStamp>(&r)) {
    Osx::AppleDoubleRess x;
    x.inode = a->inode;
    x.mtime = a->mtime;
    x.ctime = a->ctime;
    x.length = a->length;
    return x;
  }
  return Osx::NoRess{};
}

// ---- Walking to a path ----

// (the path as the archive spells it, the entry there or NoArchive).
std::pair<Path::local, const archive*> getPathInArchive(const archive& root, const Path::t& path) {
  Path::local walked;
  const archive* cur = &root;
  for (const Name::t& n : Path::toNames(path)) {
    const NameMapEntry* e = nullptr;
    if (const auto* d = std::get_if<ArchiveDir>(cur)) e = d->children.findi(n);
    if (e) {
      walked = Path::child(walked, e->name);
      cur = &e->value.a;
    } else {
      walked = Path::child(walked, n);
      cur = &noArchive();
    }
  }
  return {walked, cur};
}

// How to put back what one change replaced: the entry at the end of the
// stored names (the root when name is none) was old.
struct Undo {
  bool changed = false;
  std::vector<Name::t> parents;
  std::optional<Name::t> name;
  archive old;
};

void undo(archive& root, Undo& u) {
  if (!u.changed) return;
  archive* cur = &root;
  for (const Name::t& n : u.parents) {
    auto* d = std::get_if<ArchiveDir>(cur);
    NameMapEntry* e = d ? d->children.findiMut(n) : nullptr;
    PV_ASSERT(e != nullptr);
    cur = &e->value.a;
  }
  if (!u.name) {
    *cur = std::move(u.old);
    return;
  }
  auto* d = std::get_if<ArchiveDir>(cur);
  PV_ASSERT(d != nullptr);
  if (std::holds_alternative<NoArchive>(u.old))
    d->children.remove(*u.name);
  else
    d->children.add(*u.name, ArchiveValue(std::move(u.old)));
}

// Changes the entry in place; it may fail only before it changes anything.
using action = std::function<void(archive& entry, const Path::local& walked)>;

void traceLevel(const archive& entry, const Fspath::t& fspath, const Path::local& walked,
                const std::vector<Name::t>& names, std::size_t from) {
  if (!Trace::enabled("update+")) return;
  std::string rest;
  for (std::size_t i = from; i < names.size(); ++i) {
    rest += i > from ? "/" : "";
    rest += names[i].str();
  }
  Channel::stdErr().output(Pprintf::sprintf("updatePathInArchive %s %s [%s] [%s]\n",
                                            archive2string(entry), Fspath::toDebugString(fspath),
                                            Path::toString(walked), rest));
  Channel::stdErr().flush();
}

bool isMadeUp(const archive& a) {
  const auto* d = std::get_if<ArchiveDir>(&a);
  return d && d->madeUp;
}

archive madeUpDir(const Name::t& n, archive below) {
  NameMap m;
  m.add(n, ArchiveValue(std::move(below)));
  ArchiveDir d{Props::dummy(), std::move(m)};
  d.madeUp = true;
  return d;
}

// Applies act to the entry at path. Directories missing on the way are
// made up, with dummy properties and their flag set, and go again once
// nothing is left below them, in this call or a later one. With keepOld
// the result can undo the change whatever the action did; without it only
// an action that fails before changing anything leaves the archive as it
// was.
Undo updatePathInArchive(archive& root, const Fspath::t& fspath, const Path::t& path,
                         bool keepOld, const action& act) {
  std::vector<Name::t> names = Path::toNames(path);
  std::vector<Name::t> stored;
  std::vector<archive*> chain{&root};  // chain[k]: the entry at depth k
  Path::local walked;
  std::size_t i = 0;
  for (; i < names.size(); ++i) {
    traceLevel(*chain.back(), fspath, walked, names, i);
    auto* d = std::get_if<ArchiveDir>(chain.back());
    NameMapEntry* e = d ? d->children.findiMut(names[i]) : nullptr;
    if (!e) break;
    stored.push_back(e->name);
    walked = Path::child(walked, e->name);
    chain.push_back(&e->value.a);
  }
  Undo u;
  // The undo record of a change of the entry at depth k.
  auto recordAt = [&](std::size_t k) {
    u.changed = true;
    if (k > 0) {
      u.name = stored[k - 1];
      u.parents.assign(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(k - 1));
    }
  };
  if (i == names.size()) {
    traceLevel(*chain.back(), fspath, walked, names, i);
    std::size_t leaf = chain.size() - 1;
    // The made-up directories right above that hold nothing else go with
    // the entry when it goes: the undo record starts at the highest.
    std::size_t top = leaf;
    while (top > 0 && isMadeUp(*chain[top - 1]) &&
           std::get<ArchiveDir>(*chain[top - 1]).children.size() == 1)
      --top;
    recordAt(top);
    if (keepOld) u.old = *chain[top];
    try {
      act(*chain[leaf], walked);
    } catch (...) {
      if (keepOld) *chain[top] = u.old;
      throw;
    }
    for (std::size_t k = leaf; k > 0 && std::holds_alternative<NoArchive>(*chain[k]); --k) {
      ArchiveDir& parent = std::get<ArchiveDir>(*chain[k - 1]);
      parent.children.remove(stored[k - 1]);
      if (parent.madeUp && parent.children.is_empty()) *chain[k - 1] = NoArchive{};
    }
    if (!keepOld) u.old = NoArchive{};
    return u;
  }
  archive* cur = chain.back();
  // The names from i on are not in the archive.
  Path::local w = walked;
  for (std::size_t j = i; j < names.size(); ++j) w = Path::child(w, names[j]);
  archive leaf = NoArchive{};
  act(leaf, w);
  // Nothing below: no directory is made up, and what was there (nothing,
  // or an entry that is not a directory) stays.
  if (std::holds_alternative<NoArchive>(leaf)) return u;
  for (std::size_t j = names.size() - 1; j > i; --j) leaf = madeUpDir(names[j], std::move(leaf));
  if (auto* d = std::get_if<ArchiveDir>(cur)) {
    u.changed = true;
    u.parents = stored;
    u.name = names[i];
    d->children.add(names[i], ArchiveValue(std::move(leaf)));
    return u;
  }
  // An entry that is not a directory becomes one, made up to reach the path.
  recordAt(chain.size() - 1);
  u.old = std::move(*cur);
  *cur = madeUpDir(names[i], std::move(leaf));
  return u;
}

// ---- Applying an update item ----

// In place; on a failure the entry may be half changed.
void updateArchiveRec(const Common::updateItem& ui, archive& entry) {
  if (std::holds_alternative<Common::NoUpdates>(ui.v)) return;
  if (std::holds_alternative<Common::Error>(ui.v)) {
    entry = NoArchive{};
    return;
  }
  const auto& content = std::get<Common::Updates>(ui.v).content;
  if (std::holds_alternative<Common::Absent>(content)) {
    entry = NoArchive{};
  } else if (const auto* f = std::get_if<Common::File>(&content)) {
    if (const auto* c = std::get_if<Common::ContentsUpdated>(&f->contents)) {
      entry = ArchiveFile{f->props, c->fingerprint, c->stamp, c->ressStamp};
    } else {
      auto* af = std::get_if<ArchiveFile>(&entry);
      if (!af) internalError("updateArchiveRec: a properties change of an entry that is no file");
      af->props = f->props;
    }
  } else if (const auto* d = std::get_if<Common::Dir>(&content)) {
    // The item describes a directory of the replica: no longer made up.
    if (auto* ad = std::get_if<ArchiveDir>(&entry)) {
      ad->props = d->props;
      ad->madeUp = false;
    } else {
      entry = ArchiveDir{d->props, NameMap()};
    }
    NameMap& children = std::get<ArchiveDir>(entry).children;
    for (auto it = d->children.rbegin(); it != d->children.rend(); ++it) {
      const auto& [n, item] = *it;
      if (NameMapEntry* e = children.findiMut(n)) {
        updateArchiveRec(item, e->value.a);
        if (std::holds_alternative<NoArchive>(e->value.a))
          children.remove(n);
        else if (Name::toString(e->name) != Name::toString(n))
          children.add(n, ArchiveValue(std::move(e->value.a)));  // under the item's form
      } else {
        archive a = NoArchive{};
        updateArchiveRec(item, a);
        if (!std::holds_alternative<NoArchive>(a)) children.add(n, ArchiveValue(std::move(a)));
      }
    }
  } else {
    entry = ArchiveSymlink{std::get<Common::Symlink>(content).target};
  }
}

archive stripArchive(const Path::t& path, const archive& a) {
  if (shouldIgnorePath(path)) return NoArchive{};
  if (const auto* d = std::get_if<ArchiveDir>(&a)) {
    std::vector<NameMapEntry> kept;
    kept.reserve(d->children.size());
    for (const NameMapEntry& e : d->children) {
      archive c = stripArchive(Path::child(path, e.name), e.value.a);
      if (!std::holds_alternative<NoArchive>(c)) kept.push_back({e.name, ArchiveValue(std::move(c))});
    }
    return ArchiveDir{Props::strip(d->props), NameMap::ofSorted(std::move(kept))};
  }
  if (const auto* f = std::get_if<ArchiveFile>(&a)) {
    ArchiveFile g = *f;
    g.props = Props::strip(f->props);
    return g;
  }
  return a;
}

// ---- Properties ----

void doUpdateProps(archive& entry, const std::optional<Props::t>& props,
                   const Common::updateItem& ui) {
  // Every check first: the entry is changed only once nothing can fail.
  const Common::Updates* up = std::get_if<Common::Updates>(&ui.v);
  const Common::File* file = nullptr;
  const Common::Dir* dir = nullptr;
  if (up) {
    file = std::get_if<Common::File>(&up->content);
    dir = std::get_if<Common::Dir>(&up->content);
    if (!file && !dir) internalError("doUpdateProps: an item that is no file or directory");
    if (file && std::holds_alternative<Common::ContentsSame>(file->contents) &&
        !std::holds_alternative<ArchiveFile>(entry))
      internalError("doUpdateProps: a properties change of an entry that is no file");
  } else if (!std::holds_alternative<Common::NoUpdates>(ui.v)) {
    internalError("doUpdateProps: an error item");
  }
  if (props && !up && !std::holds_alternative<ArchiveFile>(entry) &&
      !std::holds_alternative<ArchiveDir>(entry))
    internalError("doUpdateProps: properties for an entry that is no file or directory");
  if (file) {
    if (const auto* c = std::get_if<Common::ContentsUpdated>(&file->contents))
      entry = ArchiveFile{file->props, c->fingerprint, c->stamp, c->ressStamp};
    else
      std::get<ArchiveFile>(entry).props = file->props;
  } else if (dir) {
    if (auto* d = std::get_if<ArchiveDir>(&entry)) {
      d->props = dir->props;
      d->madeUp = false;
    } else {
      entry = ArchiveDir{dir->props, NameMap()};
    }
  }
  if (!props) return;
  if (auto* f = std::get_if<ArchiveFile>(&entry)) f->props = Props::override(f->props, *props);
  if (auto* d = std::get_if<ArchiveDir>(&entry)) d->props = Props::override(d->props, *props);
}

// ---- Checking a destination ----

bool fastCheckMiss(const Path::t& path, const Props::t& props, const Osx::ressStamp& rs,
                   const Props::t& oldProps, const Osx::ressStamp& oldRs) {
  return useFastChecking() && Props::same_time(props, oldProps) &&
         Props::length(props) == Props::length(oldProps) &&
         !Fpcache::excelFile(Path::forceLocal(path)) &&
         Osx::ressUnchanged(ressStampAsInfo(oldRs), ressStampAsInfo(rs), std::nullopt, true);
}

void markPossiblyUpdatedRec(const Fspath::t& fspath, const Path::t& path,
                            const Common::updateItem& ui) {
  const auto* up = std::get_if<Common::Updates>(&ui.v);
  if (!up) return;
  if (const auto* f = std::get_if<Common::File>(&up->content)) {
    const auto* c = std::get_if<Common::ContentsUpdated>(&f->contents);
    const auto* prev = std::get_if<Common::Previous>(&up->prev);
    if (c && prev && prev->typ == Fileinfo::typ::FILE &&
        fastCheckMiss(path, f->props, c->ressStamp, prev->props, prev->ressStamp))
      markPossiblyUpdated(fspath, path);
  } else if (const auto* d = std::get_if<Common::Dir>(&up->content)) {
    for (const auto& [n, item] : d->children)
      markPossiblyUpdatedRec(fspath, Path::child(path, n), item);
  }
}

[[noreturn]] void reportUpdate(bool hint, const std::string& text) {
  std::string m = "Destination updated during synchronization\n" + text;
  if (hint)
    m +=
        "  (if this happens repeatedly on a file that has not been changed, \n"
        "  try running once with 'fastcheck' set to false)";
  throw Util::Transient(m);
}

void explainUpdate(const Path::t& path, const Common::updateItem& ui) {
  if (std::holds_alternative<Common::NoUpdates>(ui.v)) return;
  if (const auto* e = std::get_if<Common::Error>(&ui.v))
    throw Util::Transient("Could not check destination:\n" + e->message);
  const auto& up = std::get<Common::Updates>(ui.v);
  const std::string& p = Path::toString(path);
  const auto* prev = std::get_if<Common::Previous>(&up.prev);
  auto was = [&](Fileinfo::typ t) { return prev && prev->typ == t; };
  if (std::holds_alternative<Common::Absent>(up.content))
    reportUpdate(false, Pprintf::sprintf("The file %s has been deleted\n", p));
  if (const auto* f = std::get_if<Common::File>(&up.content)) {
    const auto* c = std::get_if<Common::ContentsUpdated>(&f->contents);
    if (!c) reportUpdate(false, Pprintf::sprintf("The properties of file %s have been modified\n", p));
    if (!was(Fileinfo::typ::FILE))
      reportUpdate(false, Pprintf::sprintf("The file %s has been created\n", p));
    // The archive knew only a stand-in for the contents: the new digest
    // differs from it whether or not the file changed. Its length it did
    // know, and a file whose length moved has changed.
    if (Os::isPseudoFingerprint(prev->fingerprint) &&
        Props::length(f->props) == Props::length(prev->props))
      return;
    reportUpdate(fastCheckMiss(path, f->props, c->ressStamp, prev->props, prev->ressStamp),
                 Pprintf::sprintf("The contents of file %s have been modified\n", p));
  }
  if (const auto* d = std::get_if<Common::Dir>(&up.content)) {
    if (d->perm == Common::permChange::PropsUpdated) {
      if (was(Fileinfo::typ::DIRECTORY))
        reportUpdate(false, Pprintf::sprintf("The properties of directory %s have been modified\n", p));
      reportUpdate(false, Pprintf::sprintf("The directory %s has been created\n", p));
    }
    for (const auto& [n, item] : d->children) explainUpdate(Path::child(path, n), item);
    return;
  }
  if (was(Fileinfo::typ::SYMLINK))
    reportUpdate(false, Pprintf::sprintf("The symlink %s has been modified\n", p));
  reportUpdate(false, Pprintf::sprintf("The symlink %s has been created\n", p));
}

// ---- Sizes ----

size sizeAdd(size a, size b) {
  return {a.first + b.first, Putil::Filesize::add(a.second, b.second)};
}

size fileSize(const Props::t& props, const Osx::ressStamp& rs) {
  return {1, Putil::Filesize::add(Props::length(props), ressStampLength(rs))};
}

size archiveSize(const archive& a) {
  if (const auto* d = std::get_if<ArchiveDir>(&a)) {
    size s{1, 0};
    for (const NameMapEntry& e : d->children) s = sizeAdd(s, archiveSize(e.value.a));
    return s;
  }
  if (const auto* f = std::get_if<ArchiveFile>(&a)) return fileSize(f->props, f->ressStamp);
  if (std::holds_alternative<ArchiveSymlink>(a)) return {1, 0};
  return {0, 0};
}

size updateSizeRec(const archive& entry, const Common::updateItem& ui) {
  if (std::holds_alternative<Common::NoUpdates>(ui.v)) return archiveSize(entry);
  const auto* up = std::get_if<Common::Updates>(&ui.v);
  if (!up) return {0, 0};
  if (const auto* f = std::get_if<Common::File>(&up->content)) {
    if (const auto* c = std::get_if<Common::ContentsUpdated>(&f->contents))
      return fileSize(f->props, c->ressStamp);
    const auto* af = std::get_if<ArchiveFile>(&entry);
    if (!af) internalError("updateSize: a properties change of an entry that is no file");
    return fileSize(f->props, af->ressStamp);
  }
  if (const auto* d = std::get_if<Common::Dir>(&up->content)) {
    size s{1, 0};
    const auto* ad = std::get_if<ArchiveDir>(&entry);
    if (!ad) {
      for (const auto& [n, item] : d->children) s = sizeAdd(s, updateSizeRec(noArchive(), item));
      return s;
    }
    // Every name among the archived children and the child items once.
    std::vector<const std::pair<Name::t, Common::updateItem>*> items;
    for (const auto& c : d->children) items.push_back(&c);
    std::stable_sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
      return Name::compare(a->first, b->first) < 0;
    });
    static const Common::updateItem kNoUpdates{Common::NoUpdates{}};
    auto ai = ad->children.begin();
    auto ii = items.begin();
    while (ai != ad->children.end() || ii != items.end()) {
      int c = ai == ad->children.end() ? 1
              : ii == items.end()      ? -1
                                       : Name::compare(ai->name, (*ii)->first);
      if (c < 0) {
        s = sizeAdd(s, updateSizeRec(ai->value.a, kNoUpdates));
        ++ai;
      } else if (c == 0) {
        s = sizeAdd(s, updateSizeRec(ai->value.a, (*ii)->second));
        ++ai;
        ++ii;
      } else {
        s = sizeAdd(s, updateSizeRec(noArchive(), (*ii)->second));
        ++ii;
      }
    }
    return s;
  }
  if (std::holds_alternative<Common::Symlink>(up->content)) return {1, 0};
  return {0, 0};
}

}  // namespace

// ---- Exported ----

void setStasherFun(stasherFun f) {
  ps().stasher = std::move(f);
}

Path::local translatePathLocal(const Fspath::t& fspath, const Path::t& path) {
  return getPathInArchive(storedArchive(fspath), path).first;
}

Lwt::thread<Path::local> translatePath(Common::root root, Path::t path) {
  return (*ps().translatePath)(root, std::move(path));
}

archive updateArchive(const Fspath::t& fspath, const Path::t& path, const Common::updateItem& ui) {
  debug([&] {
    Util::msg("updateArchive %s %s\n", Fspath::toDebugString(fspath), Path::toString(path));
  });
  archive a = stripArchive(path, *getPathInArchive(storedArchive(fspath), path).second);
  updateArchiveRec(ui, a);
  return a;
}

void markEqual(const equalTree& t) {
  std::size_t n = Tree::size(t);
  debug([&] { Util::msg("Marking %d paths equal\n", static_cast<int>(n)); });
  if (n == 0) return;
  using K = std::pair<Name::t, Name::t>;
  using V = std::pair<Common::updateContent, Common::updateContent>;
  replicaEqualTree t1 = Tree::map([](const K& k) { return k.first; },
                                  [](const V& v) { return v.first; }, t);
  replicaEqualTree t2 = Tree::map([](const K& k) { return k.second; },
                                  [](const V& v) { return v.second; }, t);
  std::function<Lwt::thread<void>(Common::root, replicaEqualTree)> f =
      [](Common::root r, replicaEqualTree x) { return (*ps().markEqual)(r, std::move(x)); };
  Lwt_unix::run(Globals::allRootsIter2<replicaEqualTree>(f, {std::move(t1), std::move(t2)}));
}

void markEqualLocal(const Fspath::t& fspath, const replicaEqualTree& t) {
  archive& root = storedArchive(fspath);
  // The archive keeps all of this call or none of it: every change can be
  // undone, in the reverse order, until the last path is done.
  std::vector<Undo> done;
  try {
    Tree::iteri(
        t, Path::empty, [](const Path::t& p, const Name::t& n) { return Path::child(p, n); },
        [&](const Path::t& path, const Common::updateContent& c) {
          debug([&] {
            Util::msg("markEqualLocal %s %s\n", Fspath::toDebugString(fspath),
                      Path::toString(path));
          });
          Common::updateItem ui{Common::Updates{c, Common::New{}}};
          done.push_back(updatePathInArchive(root, fspath, path, true,
                                             [&](archive& entry, const Path::local& walked) {
                                               ps().stasher(fspath, walked);
                                               updateArchiveRec(ui, entry);
                                             }));
        });
  } catch (...) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) undo(root, *it);
    throw;
  }
}

Lwt::thread<void> replaceArchive(Common::root root, Path::t path, archive entry) {
  return (*ps().replaceArchive)(root, std::pair<Path::t, archive>(std::move(path), std::move(entry)));
}

void replaceArchiveLocal(const Fspath::t& fspath, const Path::t& path, archive entry) {
  debug([&] {
    Util::msg("replaceArchiveLocal %s %s\n", Fspath::toDebugString(fspath), Path::toString(path));
  });
  updatePathInArchive(storedArchive(fspath), fspath, path, false,
                      [&](archive& e, const Path::local&) { e = std::move(entry); });
}

void updateProps(const Fspath::t& fspath, const Path::t& path, const std::optional<Props::t>& props,
                 const Common::updateItem& ui) {
  debug([&] {
    Util::msg("updateProps %s %s\n", Fspath::toDebugString(fspath), Path::toString(path));
  });
  updatePathInArchive(storedArchive(fspath), fspath, path, false,
                      [&](archive& e, const Path::local&) { doUpdateProps(e, props, ui); });
}

archive checkNoUpdates(const Fspath::t& fspath, const Path::t& path, const Common::updateItem& ui) {
  debug([&] {
    Util::msg("checkNoUpdates %s %s\n", Fspath::toDebugString(fspath), Path::toString(path));
  });
  auto [local, entry] = getPathInArchive(storedArchive(fspath), path);
  archive expected = *entry;
  updateArchiveRec(ui, expected);
  // Nothing is trusted: every file is read again, no directory mark holds.
  scanInfo settings;
  settings.fastCheck = false;
  settings.dirFastCheck = false;
  settings.dirStamp = Props::changedDirStamp;
  settings.archHash = "";
  settings.showStatus = false;
  buildResult r = buildUpdateRec(expected, fspath, local, settings);
  markPossiblyUpdatedRec(fspath, path, r.second);
  explainUpdate(path, r.second);
  return expected;
}

void markPossiblyUpdated(const Fspath::t& fspath, const Path::t& path) {
  debug([&] {
    Util::msg("markPossiblyUpdated %s %s\n", Fspath::toDebugString(fspath), Path::toString(path));
  });
  updatePathInArchive(storedArchive(fspath), fspath, path, false,
                      [](archive& e, const Path::local&) {
                        if (auto* f = std::get_if<ArchiveFile>(&e))
                          f->stamp = Fileinfo::InodeStamp{kImpossibleInode};
                      });
  // The fingerprint cache vouches for the same stat record: without this,
  // the next scan would take the stale fingerprint from it, and every run
  // would fail on this file in the same way.
  Fpcache::forget(fileOf(fspath, archiveKind::FingerprintCache), Path::forceLocal(path));
}

size updateSize(const Path::t& path, const Common::updateItem& ui) {
  const archive& root = storedArchive(Globals::localRoot().fspath);
  return updateSizeRec(*getPathInArchive(root, path).second, ui);
}

void iterFiles(
    const Fspath::t& fspath, const Path::local& path, const archive& entry,
    const std::function<void(const Fspath::t&, const Path::local&, const Os::fullfingerprint&)>& f) {
  if (const auto* af = std::get_if<ArchiveFile>(&entry)) {
    f(fspath, path, af->fingerprint);
  } else if (const auto* d = std::get_if<ArchiveDir>(&entry)) {
    for (const NameMapEntry& e : d->children) iterFiles(fspath, Path::child(path, e.name), e.value.a, f);
  }
}

// ---- Root commands ----

Lwt::thread<void> inspectFilesystem(Common::root root) {
  return (*ps().inspectFilesystem)(root, std::monostate{});
}

void initPropagate() {
  if (gProp) return;
  gProp = new PropagateState;  // lives as long as the process
  PropagateState& s = *gProp;
  // The commands of archive loading, commit and detection register next to
  // those functions.
  s.translatePath = Remote::registerRootCmd<Path::t, Path::local>(
      "translatePath", [](Fspath::t fspath, Path::t path) -> Lwt::thread<Path::local> {
        co_return translatePathLocal(fspath, path);
      });
  s.markEqual = Remote::registerRootCmd<replicaEqualTree, void>(
      "markEqual", [](Fspath::t fspath, replicaEqualTree t) -> Lwt::thread<void> {
        markEqualLocal(fspath, t);
        co_return;
      });
  s.replaceArchive = Remote::registerRootCmd<std::pair<Path::t, archive>, void>(
      "replaceArchive",
      [](Fspath::t fspath, std::pair<Path::t, archive> a) -> Lwt::thread<void> {
        replaceArchiveLocal(fspath, a.first, std::move(a.second));
        co_return;
      });
  s.inspectFilesystem = Remote::registerRootCmd<std::monostate, void>(
      "inspectFilesystem", [](Fspath::t, std::monostate) -> Lwt::thread<void> { co_return; });
}

}  // namespace Update
