#include "update.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_map>

#include "fingerprint.h"
#include "pbase/pprintf.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "system/channel.h"
#include "system/digest.h"
#include "system/failure.h"
#include "system/hostinfo.h"
#include "system/system.h"

namespace Update {

namespace {

struct State {
  std::unordered_map<std::string, archive> archives{7};
  std::unordered_map<std::string, Proplist::t> props{7};
  std::unordered_map<std::string, Fileinfo::t> fileInfos{7};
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
    Util::warn(Pprintf::sprintf(
        "Archive format mismatch: found\n '%s'\nbut expected\n '%s'.\nI will delete the old "
        "archive and start from scratch.\n",
        line, formatLine()));
    return std::nullopt;
  }
  line = readLine(in);
  std::string expected = verboseArchiveName(globalName);
  if (line != expected) {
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
