#include "update.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>

#include "fingerprint.h"
#include "fpcache.h"
#include "fswatch.h"
#include "globals.h"
#include "pbase/pprintf.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "pred.h"
#include "putil.h"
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
  h.text(f.data.bytes());
  h.text(f.ress.bytes());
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

void setArchiveLocal(const std::string& globalName, archive a) {
  if (Trace::enabled("update"))
    debugToStderr(Pprintf::sprintf("Setting archive for %s\n", globalName));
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

std::pair<std::string, std::string> archiveName(const Fspath::t& root, archiveKind kind) {
  static const char* const prefixes[] = {"ar", "tm", "sc", "lk", "fp"};
  std::string hash = archiveHash(root);
  std::string g = thisRootsGlobalName(root);
  return {prefixes[static_cast<int>(kind)] + hash, g};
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
    for (const Name::t* n : path_) s += (s.empty() ? "" : "/") + n->str();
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
    auto b = Marshal::from_channel<bodyOf<archive>>(in);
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
        out += std::string(indent + 1, ' ') + e.name.str() + " -> \n";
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
    const childItems& items, const scanInfo& settings) {
  // The second stat makes sure that no entry came or went while the
  // directory was being listed: the mark must describe one moment.
  if (noChildChange(items) && Fileinfo::unchanged(fspath, path, info).dataUnchanged) {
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

std::vector<std::pair<Name::t, childStatus>> getChildren(const Fspath::t& fspath,
                                                         const Path::local& path) {
  std::vector<Name::t> names = Os::childrenOf(fspath, path);
  std::stable_sort(names.begin(), names.end(),
                   [](const Name::t& a, const Name::t& b) { return Name::compare(a, b) < 0; });
  std::vector<std::pair<Name::t, childStatus>> out;
  out.reserve(names.size());
  for (std::size_t i = 0; i < names.size();) {
    std::size_t j = i + 1;
    while (j < names.size() && Name::compare(names[i], names[j]) == 0) ++j;
    out.emplace_back(names[i], j - i > 1 ? childStatus::Dup : checkFilename(names[i]));
    i = j;
  }
  return out;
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
                                const scanInfo& settings) {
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
                           dataUnchanged ? std::optional<Os::fullfingerprint>(fp) : std::nullopt);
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

childrenResult buildUpdateChildren(const Fspath::t& fspath, const Path::local& path,
                                   const NameMap& archived, bool clear, const scanInfo& settings) {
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
      std::optional<archive> ne = record(e.name, buildUpdateRec(e.value.a, fspath, cp, settings));
      if (ne) b.put(e, e.name, std::move(*ne));
    }
    if (b.changed()) r.children = b.build();
    return r;
  }
  std::vector<std::pair<Name::t, childStatus>> listed = getChildren(fspath, path);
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
    std::optional<archive> ne = record(n, buildUpdateRec(ea, fspath, cp, settings));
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
  return r;
}

buildResult buildUpdateRec(const archive& entry, const Fspath::t& fspath, const Path::local& path,
                           const scanInfo& settings) {
  debug([&] {
    Util::msg("buildUpdateRec: %s\n", Fspath::toDebugString(Fspath::concat(fspath, path)));
  });
  try {
    Fileinfo::t info = Fileinfo::get(true, fspath, path);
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
                                     f->ressStamp, settings);
        debug([] { Util::msg("  buildUpdate -> New file\n"); });
        showStatusAddLength(info);
        auto [props, fp, stamp, rs] =
            Fpcache::fingerprint(true, settings.fastCheck, fspath, path, info, std::nullopt);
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
    const auto* d = std::get_if<ArchiveDir>(&entry);
    if (!d) {
      debug([] { Util::msg("  buildUpdate -> New directory\n"); });
      childrenResult cr = buildUpdateChildren(fspath, path, NameMap(), false, settings);
      return {std::nullopt, updates(Common::Dir{info.props, std::move(cr.items),
                                                Common::permChange::PropsUpdated, false},
                                    entry)};
    }
    debugPlus([] { Util::msg("  buildUpdate -> Directory\n"); });
    bool same = Props::similar(info.props, d->props);
    Common::permChange change =
        same ? Common::permChange::PropsSame : Common::permChange::PropsUpdated;
    Props::t props = same ? d->props : info.props;
    bool clear = dirContentsClearlyUnchanged(info, d->props, settings);
    childrenResult cr = buildUpdateChildren(fspath, path, d->children, clear, settings);
    Props::t dirProps = d->props;
    bool rewrite = true;
    if (!cr.ignoredArchived)
      std::tie(dirProps, rewrite) =
          directoryCheckContentUnchanged(fspath, path, info, d->props, cr.items, settings);
    std::optional<archive> ne;
    if (cr.children)
      ne = ArchiveDir{dirProps, std::move(*cr.children)};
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
  } catch (const Util::Transient& e) {
    return {std::nullopt, errorItem(e.message())};
  }
  updateItem item = noUpdates();
  if (!items.empty())
    item = updates(Common::Dir{d->props, std::move(items), Common::permChange::PropsSame, false},
                   entry);
  if (changed) return {ArchiveDir{d->props, std::move(*changed)}, std::move(item)};
  return {std::nullopt, std::move(item)};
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
  const std::string& fn = Name::toString(first);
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
