/*
 * Reads and writes the resource fork and Finder information of a file, falling back to its
 * AppleDouble companion whenever the native calls report that they are not implemented. The
 * helpers at the top encode and decode the companion's bytes; the functions after them open it,
 * parse its entries and turn damage into a transient failure naming both files. init() must run
 * before anything that uses the preferences, and init(bool) then settles whether metadata is
 * synchronized in this run. Metadata read by getFileInfos flows into ressUnchanged, stamp and
 * ressFingerprint, while openRessOut and setFileInfos write the companion.
 */
#include "osx.h"

#include <cstring>

#include "fileinfo.h"
#include "fingerprint.h"
#include "fs.h"
#include "pbase/util.h"
#include "system/failure.h"

namespace Osx {

namespace AppleDouble {

namespace {

// Appends the low bytes of v, most significant first, whatever the byte order of the host: 286 in
// 4 bytes becomes 00 00 01 1E.
void putBE(std::string& s, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The caller must have checked that at + bytes lies inside s. The cast to unsigned char keeps a
// byte of 0x80 or more from being sign-extended over the bytes already gathered.
std::uint32_t getBE(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The explicit length is needed because the text starts with a zero byte; without it the view
// would be empty.
constexpr std::string_view kMagic("\x00\x05\x16\x07", 4);
constexpr std::string_view kVersion("\x00\x02\x00\x00", 4);
constexpr std::string_view kBlankText("This resource fork intentionally left blank   ");
static_assert(kBlankText.size() == 46);

std::string attributeChunk() {
  std::string c(2, '\0');
  c += "ATTR";
  putBE(c, 0, 4);
  putBE(c, kResourceForkOffset, 4);
  putBE(c, 156, 4);
  // The fields above fill 18 bytes; the rest is zero up to the fixed chunk length, so that the
  // fork starts exactly at kResourceForkOffset.
  c.resize(kAttributeChunkLength, '\0');
  return c;
}

}  // namespace

// The pieces add up to the fixed offsets: 4 + 4 + 16 + 2 bytes of header, two entries of 12 bytes
// (50, where the Finder information starts), 32 Finder bytes and 3728 of attributes, 3810 in all.
// Changing the size of one piece means changing the offset constants too, which the last assertion
// checks.
std::string prefix(std::string_view finderInfo32, std::uint32_t forkLength) {
  PV_ASSERT(finderInfo32.size() == kFinderInfoLength);
  std::string s(kMagic);
  s += kVersion;
  s.append(16, '\0');
  putBE(s, 2, 2);
  for (std::uint32_t v : {kFinderInfoId, kFinderInfoOffset, kFinderInfoEntryLength}) putBE(s, v, 4);
  for (std::uint32_t v : {kResourceForkId, kResourceForkOffset, forkLength}) putBE(s, v, 4);
  s += finderInfo32;
  s += attributeChunk();
  PV_ASSERT(s.size() == kResourceForkOffset);
  return s;
}

// Built on the first call and never deleted, so the reference stays valid until the process ends.
// The sizes are 16 bytes of header and 46 of text, padded to 256, then the header again (272), 8
// zero bytes (280) and 6 closing bytes, which gives kBlankForkLength, 286.
const std::string& blankFork() {
  static const std::string* fork = [] {
    auto* f = new std::string;
    putBE(*f, 256, 4);
    putBE(*f, 256, 4);
    putBE(*f, 0, 4);
    putBE(*f, 30, 4);
    *f += kBlankText;
    f->resize(256, '\0');
    *f += f->substr(0, 16);
    f->append(8, '\0');
    putBE(*f, 0x001C001E, 4);
    putBE(*f, 0xFFFF, 2);
    return f;
  }();
  return *fork;
}

// Only the length and the text at byte 16 are compared, not the whole fork. The length test comes
// first, so substr is never asked for a position beyond the end.
bool isBlankFork(std::string_view fork) {
  return fork.size() == kBlankForkLength && fork.substr(16, kBlankText.size()) == kBlankText;
}

// Bytes 8 to 23 are skipped without a check, so a companion whose filler is not zero is still
// accepted. The entry count is the last two bytes of the header.
std::uint16_t parseHeader(std::string_view h) {
  if (h.size() < kHeaderLength) throw Malformed{"truncated"};
  if (h.substr(0, 4) != kMagic) throw Malformed{"bad magic number"};
  if (h.substr(4, 4) != kVersion) throw Malformed{"bad version"};
  return static_cast<std::uint16_t>(getBE(h, 24, 2));
}

Entry parseEntry(std::string_view e) {
  if (e.size() < kEntryLength) throw Malformed{"truncated"};
  // Read as unsigned 32-bit: offsets and lengths up to 4 GiB are valid.
  return {getBE(e, 0, 4), getBE(e, 4, 4), getBE(e, 8, 4)};
}

// Returns the first match in file order. The pointer leads into the vector and lasts only as long
// as the vector is neither changed nor destroyed.
const Entry* find(const std::vector<Entry>& entries, std::uint32_t id) {
  for (const Entry& e : entries)
    if (e.id == id) return &e;  // a whole-word match: the first three bytes are zero
  return nullptr;
}

// Keeps bytes 0 to 7 for files only, then bytes 8 and 9, and bytes 24 and 25. Trailing zeros are
// cut, so 32 zero bytes give just "F" or "D", the same text defaultInfos returns for an entry
// without a companion; the two cases therefore compare equal. The letter itself is not zero and
// always stays.
std::string extractFinfo(bool isFile, std::string_view b) {
  PV_ASSERT(b.size() >= kFinderInfoLength);
  std::string s = isFile ? "F" : "D";
  if (isFile) s += b.substr(0, 8);
  // The lowest bit is left out, so 0x41 and 0x40 both give 0x40 and a difference in that bit alone
  // does not show.
  s.push_back(static_cast<char>(static_cast<unsigned char>(b[8]) & 254));
  s.push_back(b[9]);
  // With the top bit of byte 24 set, bytes 24 and 25 are recorded as zero whatever they hold.
  if (static_cast<unsigned char>(b[24]) & 128) {
    s.append(2, '\0');
  } else {
    s += b.substr(24, 2);
  }
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Changes only the bytes that finfo describes and leaves the rest of b as they were; for a
// directory, bytes 0 to 7 are not touched.
void insertFinfo(std::string_view finfo, std::string& b) {
  PV_ASSERT(b.size() >= kFinderInfoLength);
  std::string f(finfo);
  // Puts back the zeros that extractFinfo cut. The longest text is 1 + 8 + 2 + 2 = 13 characters
  // and the highest index read below is 12, so 13 zeros suffice even for an empty finfo. "FTEXT"
  // thus sets bytes 0 to 3 and clears 4 to 9, 24 and 25.
  f.append(13, '\0');
  std::size_t i = 1;
  if (!finfo.empty() && finfo[0] == 'F') {
    b.replace(0, 8, f, 1, 8);
    i = 9;
  }
  b[8] = f[i];
  b[9] = f[i + 1];
  b[24] = f[i + 2];
  b[25] = f[i + 3];
}

}  // namespace AppleDouble

namespace {

struct State {
  Prefs::pref<Prefs::boolWithDefault> rsrc;
  Prefs::pref<bool> rsrcAux;
};
State* gState = nullptr;
// Stops the program when a preference is used before init() has created the state.
State& st() {
  PV_ASSERT(gState != nullptr);
  return *gState;
}

using AppleDouble::Entry;
using AppleDouble::Malformed;

// Tells a host without the native calls, where the companion is used instead, from a real failure
// of such a call, which has to travel on.
bool isNotImplemented(const Failure::SyscallError& e) {
  auto k = e.error().kind;
  return k == Failure::ErrorKind::Enosys || k == Failure::ErrorKind::Eopnotsupp;
}

// ENOTDIR counts as missing because the native fork path goes through the data file as if it were
// a directory, which an ordinary file system refuses with that error.
bool isMissing(const Failure::SyscallError& e) {
  auto k = e.error().kind;
  return k == Failure::ErrorKind::Enoent || k == Failure::ErrorKind::Enotdir;
}

// An opened AppleDouble file with its entries.
struct Opened {
  Fspath::t path;
  std::unique_ptr<Channel::In> in;
  std::vector<Entry> entries;
  // Kept by hand: code that reads from the channel must advance it, or skipTo would land at the
  // wrong offset.
  std::int64_t pos = 0;  // where the channel stands
};

[[noreturn]] void malformed(const Fspath::t& adPath, const Fspath::t& dataPath,
                            const std::string& reason) {
  Util::debug("osx", [] { Util::msg("called 'fail'"); });
  throw Util::Transient(Pprintf::sprintf(
      "The AppleDouble Header file '%s' associated to data file %s is malformed: %s",
      Fspath::toPrintString(adPath), Fspath::toPrintString(dataPath), reason));
}

// Turns a premature end of file into Malformed, which carries no file names; each use must lie
// within a handler that passes it to malformed().
std::string readExactly(Channel::In& in, std::size_t n) {
  try {
    return in.reallyInputString(n);
  } catch (const Failure::EndOfFile&) {
    throw Malformed{"truncated"};
  }
}

// Moves forward to an absolute offset by reading; AppleDouble entries are
// small and near the start, and reading keeps the channel simple.
void skipTo(Opened& o, std::int64_t offset) {
  if (offset < o.pos) {
    o.in->seek(offset);
  } else {
    char buf[4096];
    // One read may return less than asked for, hence the loop. After two entries the channel
    // stands at 50, so reaching a fork at 3810 takes 3760 bytes, which fit the buffer at once.
    while (o.pos < offset) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::int64_t>(offset - o.pos, sizeof buf));
      std::size_t got = o.in->input(buf, want);
      // The file ends before the offset its own entry gives; without this test the loop would
      // never finish.
      if (got == 0) throw Malformed{"truncated"};
      o.pos += static_cast<std::int64_t>(got);
    }
  }
  o.pos = offset;
}

std::string readAt(Opened& o, std::int64_t offset, std::size_t n) {
  skipTo(o, offset);
  std::string s = readExactly(*o.in, n);
  o.pos += static_cast<std::int64_t>(n);
  return s;
}

// Opens the AppleDouble companion of fspath/path for reading, without
// following a symbolic link in its place (a link there is no companion of
// ours, and following it would read or later write a file elsewhere).
// Failure::NotFound when there is none.
Opened openDouble(const Fspath::t& fspath, const Path::local& path) {
  Fspath::t dataPath = Fspath::concat(fspath, path);
  Opened o{Fspath::appleDouble(dataPath), nullptr, {}, 0};
  try {
    o.in = Fs::open_in_gen({System::ChannelOpenFlag::RdOnly, System::ChannelOpenFlag::Binary,
                            System::ChannelOpenFlag::NoFollow},
                           0, o.path);
  } catch (const Failure::SyscallError& e) {
    // A missing companion, or a link in its place, means none. Any other
    // failure (a permission problem) must not pass for "no metadata".
    if (isMissing(e) || e.error().kind == Failure::ErrorKind::Eloop) throw Failure::NotFound();
    // Rethrows the failure being handled from inside the conversion, so that it gets the same
    // context as the others. This works only within the catch block.
    return Util::convertUnixErrorsToTransient("opening AppleDouble file",
                                              [&]() -> Opened { throw; });
  }
  // On a failure the channel closes as o goes, its own failure ignored.
  Util::convertUnixErrorsToTransient("opening AppleDouble file", [&] {
    try {
      std::uint16_t n = AppleDouble::parseHeader(readExactly(*o.in, AppleDouble::kHeaderLength));
      o.pos = AppleDouble::kHeaderLength;
      // The count has 16 bits, so a damaged header can reserve at most 65535 entries; the loop
      // then fails as truncated when the file is shorter than it claims.
      o.entries.reserve(n);
      for (std::uint16_t i = 0; i < n; ++i) {
        o.entries.push_back(AppleDouble::parseEntry(readExactly(*o.in, AppleDouble::kEntryLength)));
        o.pos += AppleDouble::kEntryLength;
      }
    } catch (const Malformed& m) {
      malformed(o.path, dataPath, m.reason);
    }
  });
  return o;
}

// Drops a channel when the scope ends: on a failure it is closed before
// the failure travels on, its own failure while closing ignored.
template <typename C>
struct DropOnExit {
  std::unique_ptr<C>& ch;
  ~DropOnExit() { ch.reset(); }
};

// Runs f on an opened file and closes it afterwards, also on failure.
template <typename F>
auto protect(Opened& o, const Fspath::t& dataPath, F&& f) -> decltype(f()) {
  // Once protect returns, o.in is empty: o.path and o.entries can still be used, but nothing more
  // can be read.
  DropOnExit<Channel::In> guard{o.in};
  auto run = [&]() -> decltype(f()) {
    try {
      return f();
    } catch (const Malformed& m) {
      malformed(o.path, dataPath, m.reason);
    }
  };
  if constexpr (std::is_void_v<decltype(f())>) {
    run();
    // Closed explicitly on success so that a failure to close is reported; the guard alone would
    // swallow it.
    o.in->close();
  } else {
    decltype(f()) r = run();
    o.in->close();
    return r;
  }
}

// No Finder entry counts as 32 zero bytes, while one shorter than 32 is damage. A longer entry is
// normal, since prefix() declares 3760 bytes to cover the attributes as well. Call it inside
// protect, which handles Malformed.
std::string finderBytes(Opened& o) {
  const Entry* e = AppleDouble::find(o.entries, AppleDouble::kFinderInfoId);
  if (!e) return std::string(AppleDouble::kFinderInfoLength, '\0');
  if (e->length < AppleDouble::kFinderInfoLength) throw Malformed{"bad finder info"};
  return readAt(o, e->offset, AppleDouble::kFinderInfoLength);
}

bool isFileKind(Fileinfo::typ k) {
  return k == Fileinfo::typ::FILE;
}

Fspath::t nativeForkPath(const Fspath::t& fspath, const Path::local& path) {
  return Fspath::concat(fspath,
                        Path::concat(path, Path::forceLocal(Path::fromString("..namedfork/rsrc"))));
}

// Excl makes creation fail when anything already has the name, even a link, so an existing
// companion is never overwritten.
std::vector<System::ChannelOpenFlag> exclusiveCreation() {
  using F = System::ChannelOpenFlag;
  return {F::WrOnly, F::Create, F::Excl, F::Binary};
}

// Must run before the length is narrowed to 32 bits: 4294967296 would otherwise be written into
// the header as 0.
void refuseLargeFork(const Fspath::t& dataPath, std::int64_t length) {
  if (length < 0 || length > AppleDouble::kMaxForkLength)
    throw Util::Transient(Pprintf::sprintf(
        "The resource fork of %s is too large (%s bytes) to be stored in an AppleDouble file",
        Fspath::toPrintString(dataPath), std::to_string(length)));
}

}  // namespace

const Prefs::pref<Prefs::boolWithDefault>& rsrc() {
  return st().rsrc;
}
const Prefs::pref<bool>& rsrcAux() {
  return st().rsrcAux;
}
// False until init(bool) has decided otherwise, as the preference starts out false.
bool synchronizeForks() {
  return Prefs::read(st().rsrcAux);
}

bool isMacOSX() {
  return false;
}

NativeInfo getAttrList(const std::string& path, bool) {
  throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Enosys), "getattrlist", path);
}
void setAttrList(const std::string& path, const std::string&) {
  throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Enosys), "setattrlist", path);
}

// Needs the final value of the rsrc preference, so it comes after init() and after the preferences
// are set. An explicit true or false wins over the argument; only the default follows it.
void init(bool someHostIsRunningMacOSX) {
  bool v = false;
  switch (Prefs::read(st().rsrc)) {
    case Prefs::boolWithDefault::True:
      v = true;
      break;
    case Prefs::boolWithDefault::False:
      v = false;
      break;
    case Prefs::boolWithDefault::Default:
      v = someHostIsRunningMacOSX;
      break;
  }
  Prefs::set(st().rsrcAux, v);
}

// Kinds other than files and directories get an empty finfo, which setFileInfos refuses by
// assertion.
info defaultInfos(Fileinfo::typ kind) {
  switch (kind) {
    case Fileinfo::typ::FILE:
      return {NoRess{}, "F"};
    case Fileinfo::typ::DIRECTORY:
      return {NoRess{}, "D"};
    default:
      return {NoRess{}, ""};
  }
}

info getFileInfos(const Fspath::t& fspath, const Path::local& path, Fileinfo::typ kind) {
  if (!synchronizeForks() || (kind != Fileinfo::typ::FILE && kind != Fileinfo::typ::DIRECTORY))
    return defaultInfos(kind);
  Fspath::t dataPath = Fspath::concat(fspath, path);
  return Util::convertUnixErrorsToTransient("getting file information", [&]() -> info {
    try {
      NativeInfo n = getAttrList(Fspath::toSysPath(dataPath), isFileKind(kind));
      ressInfo r = NoRess{};
      if (n.forkLength != 0) r = HfsRess{n.forkLength};
      return {r, AppleDouble::extractFinfo(isFileKind(kind), n.finderInfo)};
    } catch (const Failure::SyscallError& e) {
      if (!isNotImplemented(e)) throw;
    }
    auto [dir, name] = Fspath::findWorkingDir(fspath, path);
    Opened o;
    try {
      o = openDouble(dir, name);
    } catch (const Failure::NotFound&) {
      // No companion is the ordinary case of a file without metadata, not a failure.
      return defaultInfos(kind);
    }
    auto [forkOffset, forkLength, finder] = protect(o, dataPath, [&] {
      std::int64_t off = 0, len = 0;
      if (const Entry* e = AppleDouble::find(o.entries, AppleDouble::kResourceForkId)) {
        off = e->offset;
        len = e->length;
      }
      // The Finder bytes are read before the fork because they normally come first; the channel
      // then mostly moves forward.
      std::string fi = finderBytes(o);
      // A companion made by setFileInfos only to hold Finder information contains the blank fork.
      // Counting it as length 0 makes the file report no fork, as it did before the companion
      // existed. The length is compared first, so other forks are not read here.
      if (len == static_cast<std::int64_t>(AppleDouble::kBlankForkLength) &&
          AppleDouble::isBlankFork(readAt(o, off, AppleDouble::kBlankForkLength)))
        len = 0;
      return std::tuple{off, len, fi};
    });
    Util::debug("osx", [&] {
      Util::msg("AppleDouble for file %s / %s: resource fork length: %d\n",
                Fspath::toDebugString(fspath), Path::toString(path), forkLength);
    });
    System::Stats s = Util::convertUnixErrorsToTransient("stating AppleDouble file",
                                                         [&] { return Fs::lstat(o.path); });
    info result{NoRess{}, AppleDouble::extractFinfo(isFileKind(kind), finder)};
    if (forkLength != 0) {
      // The mask keeps the low 30 bits so that the number fits a non-negative int: 0x40000005
      // becomes 5. Different inodes can therefore give the same value, and the modification time
      // is compared beside it. The change time is stored as 0.0.
      int inode = Util::osType() == Util::OsType::Unix ? static_cast<int>(s.ino & 0x3FFFFFFFu) : 0;
      result.ressInfo =
          AppleDoubleRess{inode, s.mtime.toDouble(), 0.0, forkLength, Location{o.path, forkOffset}};
    }
    return result;
  });
}

void setFileInfos(const Fspath::t& fspath, const Path::local& path, const std::string& finfo) {
  PV_ASSERT(!finfo.empty());
  Fspath::t dataPath = Fspath::concat(fspath, path);
  Util::convertUnixErrorsToTransient("setting file information", [&] {
    try {
      // Reads, changes and writes back all 32 bytes, so that those finfo does not describe keep
      // their values.
      std::string b = getAttrList(Fspath::toSysPath(dataPath), false).finderInfo;
      AppleDouble::insertFinfo(finfo, b);
      setAttrList(Fspath::toSysPath(dataPath), b);
      return;
    } catch (const Failure::SyscallError& e) {
      if (!isNotImplemented(e)) throw;
    }
    auto [dir, name] = Fspath::findWorkingDir(fspath, path);
    Opened o;
    bool exists = true;
    try {
      o = openDouble(dir, name);
    } catch (const Failure::NotFound&) {
      exists = false;
    }
    using F = System::ChannelOpenFlag;
    if (exists) {
      auto [offset, b] = protect(o, dataPath, [&] {
        const Entry* e = AppleDouble::find(o.entries, AppleDouble::kFinderInfoId);
        if (!e)
          throw Util::Transient(Pprintf::sprintf(
              "Unable to set the file type and creator: \nThe AppleDouble file '%s' has no "
              "fileinfo entry.",
              Fspath::toPrintString(o.path)));
        std::int64_t off = e->offset;
        return std::pair{off, finderBytes(o)};
      });
      AppleDouble::insertFinfo(finfo, b);
      // Opened without Trunc: only the 32 Finder bytes are replaced in place, and the entries,
      // attributes and fork around them stay. NoFollow also covers a link put there since the
      // companion was read.
      std::unique_ptr<Channel::Out> out =
          Fs::open_out_gen({F::WrOnly, F::Binary, F::NoFollow}, 0, o.path);
      out->seek(offset);
      out->output(b);
      out->close();
      return;
    }
    // Tested only after the branch for an existing companion, where a bare "F" or "D" still has
    // work to do: it clears the values stored earlier.
    if (finfo == "F" || finfo == "D") return;  // nothing to store
    std::string b(AppleDouble::kFinderInfoLength, '\0');
    AppleDouble::insertFinfo(finfo, b);
    Fspath::t adPath = Fspath::appleDouble(Fspath::concat(dir, name));
    std::unique_ptr<Channel::Out> out = Fs::open_out_gen(exclusiveCreation(), 0600, adPath);
    // The prefix announces a fork of 286 bytes and the blank fork supplies them, so the new
    // companion has 3810 + 286 = 4096 bytes.
    out->output(AppleDouble::prefix(b, AppleDouble::kBlankForkLength));
    out->output(AppleDouble::blankFork());
    out->close();
  });
}

// Decides from recorded values, without reading the fork. For an AppleDouble fork the inode and
// times of the companion count; its length and location are not compared. Without timeOfCheck the
// test for a recent write is skipped. A fork that appeared, vanished or changed its kind counts as
// changed.
bool ressUnchanged(const ressInfo& oldInfo, const ressInfo& newInfo,
                   std::optional<double> timeOfCheck, bool dataUnchanged) {
  if (std::holds_alternative<NoRess>(oldInfo) && std::holds_alternative<NoRess>(newInfo))
    return true;
  if (auto* a = std::get_if<AppleDoubleRess>(&oldInfo)) {
    auto* b = std::get_if<AppleDoubleRess>(&newInfo);
    if (!b) return false;
    if (a->inode != b->inode || a->mtime != b->mtime || a->ctime != b->ctime) return false;
    // A companion written in the second of the check may still change within
    // that second without its time showing it.
    if (timeOfCheck && Fileinfo::sameSecond(b->mtime, *timeOfCheck)) {
      Fileinfo::pauseASecond();
      return false;
    }
    return true;
  }
  // A native fork has no times of its own here, so an equal length is believed only when the data
  // file is unchanged too.
  if (auto* a = std::get_if<HfsRess>(&oldInfo)) {
    auto* b = std::get_if<HfsRess>(&newInfo);
    return b && dataUnchanged && a->length.value == b->length.value;
  }
  return false;
}

// Drops the location of an AppleDouble fork, so the stamp does not depend on where the replica
// lies; the other two kinds pass through as they are.
ressStamp stamp(const info& i) {
  return std::visit(
      [](const auto& r) -> ressStamp {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, AppleDoubleRess>) {
          return AppleDoubleStamp{r.inode, r.mtime, r.ctime, r.length, {}};
        } else {
          return r;
        }
      },
      i.ressInfo);
}

// Both kinds of fork print as "Hfs"; the number of values tells them apart: "Hfs(286)" is native,
// four values mean a companion.
std::string ressStampToString(const ressStamp& s) {
  if (std::holds_alternative<NoRess>(s)) return "NoRess";
  if (auto* h = std::get_if<HfsRess>(&s))
    return Pprintf::sprintf("Hfs(%s)", std::to_string(h->length.value));
  const auto& a = std::get<AppleDoubleStamp>(s);
  return Pprintf::sprintf("Hfs(%d,%f,%f,%s)", a.inode, a.mtime, a.ctime,
                          std::to_string(a.length.value));
}

std::int64_t ressLength(const ressInfo& r) {
  if (auto* h = std::get_if<HfsRess>(&r)) return h->length.value;
  if (auto* a = std::get_if<AppleDoubleRess>(&r)) return a->length.value;
  return 0;
}

// For a companion, the recorded path, offset and length are used, and fspath and path are ignored;
// the info must still describe the companion, or other bytes are hashed. Without a fork the result
// is the dummy, with no file access.
Fingerprint::t ressFingerprint(const Fspath::t& fspath, const Path::local& path, const info& i) {
  if (std::holds_alternative<NoRess>(i.ressInfo)) return Fingerprint::dummy();
  if (auto* a = std::get_if<AppleDoubleRess>(&i.ressInfo)) {
    Util::debug("osx", [&] {
      Util::msg("resource fork fingerprint: path %s, offset %d, len %d",
                Fspath::toDebugString(a->location.path), a->location.offset.value, a->length.value);
    });
    return Fingerprint::subfile(a->location.path, a->location.offset, a->length);
  }
  return Fingerprint::file(
      fspath, Path::concat(path, Path::forceLocal(Path::fromString("..namedfork/rsrc"))));
}

// Tries the native fork first, then the companion. The channel returned stands at the first byte
// of the fork but does not stop at its end, so the caller has to limit its reading to the fork's
// length.
std::unique_ptr<Channel::In> openRessIn(const Fspath::t& fspath, const Path::local& path) {
  // A missing companion reaches the caller as it is, not as a converted
  // failure: the caller tells "no fork" from a failure by it.
  bool missing = false;
  auto in = Util::convertUnixErrorsToTransient(
      "reading resource fork", [&]() -> std::unique_ptr<Channel::In> {
        try {
          return Fs::open_in_bin(nativeForkPath(fspath, path));
        } catch (const Failure::SyscallError& e) {
          if (!isMissing(e)) throw;
        }
        Fspath::t dataPath = Fspath::concat(fspath, path);
        Opened o;
        try {
          o = openDouble(fspath, path);
        } catch (const Failure::NotFound&) {
          missing = true;
          return nullptr;
        }
        const Entry* e = AppleDouble::find(o.entries, AppleDouble::kResourceForkId);
        // A companion without a fork entry is a transient failure, unlike a missing companion,
        // which gives NotFound.
        if (!e) throw Util::Transient("No resource fork found");
        // Malformed is handled here rather than by protect, which would close the channel that has
        // to be returned open.
        try {
          skipTo(o, e->offset);
        } catch (const Malformed& m) {
          malformed(o.path, dataPath, m.reason);
        }
        return std::move(o.in);
      });
  if (missing) throw Failure::NotFound();
  return in;
}

// The length must be known in advance because it goes into the header before any data; the caller
// then writes exactly that many bytes. A companion is created exclusively, so this has to come
// before setFileInfos for the same file: that call can fill in the zero Finder bytes written here,
// whereas a companion it had already created would make this one fail.
std::unique_ptr<Channel::Out> openRessOut(const Fspath::t& fspath, const Path::local& path,
                                          std::int64_t length) {
  return Util::convertUnixErrorsToTransient(
      "writing resource fork", [&]() -> std::unique_ptr<Channel::Out> {
        using F = System::ChannelOpenFlag;
        try {
          // Without Create, a missing native fork is an error, which leads to the companion below.
          return Fs::open_out_gen({F::WrOnly, F::Trunc, F::Binary}, 0,
                                  nativeForkPath(fspath, path));
        } catch (const Failure::SyscallError& e) {
          if (!isMissing(e)) throw;
        }
        Fspath::t dataPath = Fspath::concat(fspath, path);
        refuseLargeFork(dataPath, length);
        std::unique_ptr<Channel::Out> out =
            Fs::open_out_gen(exclusiveCreation(), 0600, Fspath::appleDouble(dataPath));
        out->output(AppleDouble::prefix(std::string(AppleDouble::kFinderInfoLength, '\0'),
                                        static_cast<std::uint32_t>(length)));
        // Sends the prefix out now, so that a failure to write it is reported here and not during
        // the caller's own writes.
        out->flush();
        return out;
      });
}

// A second call does nothing, so the preferences are created once.
void init() {
  if (gState) return;
  gState = new State;
  State& s = *gState;
  s.rsrc = Prefs::createBoolWithDefault(
      {.name = "rsrc",
       .doc = "!synchronize resource forks (true/false/default)",
       .fulldoc =
           "With {\\tt true}, resource forks and HFS meta-data (Finder type, creator and "
           "flags) are synchronized; on file systems without native support they are kept in "
           "AppleDouble files named ._ followed by the file's name.  With {\\tt false} they are "
           "not synchronized.  With {\\tt default}, they are synchronized when either host runs "
           "Mac OS X."});
  s.rsrcAux = Prefs::createBool({.name = "rsrc-aux",
                                 .dflt = false,
                                 .doc = "*synchronize resource forks and HFS meta-data",
                                 .fulldoc = ""});
}

}  // namespace Osx
