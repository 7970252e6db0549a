/*
 * Remembers file fingerprints between runs, so that a scan need not read files whose properties
 * and stamps are unchanged. Starting a session loads the old cache file into a table and then
 * truncates the file for writing. Each fingerprint request looks in the table, computes on a miss,
 * and saves the result either way, so the new file holds the paths handled in this session.
 * Finishing writes the last partial chunk and closes. The parameterless init must run first, as it
 * creates the state all of this shares.
 */
#include "fpcache.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pbase/marshal.h"
#include "pbase/util.h"
#include "system/channel.h"
#include "system/digest.h"
#include "system/failure.h"
#include "system/system.h"

namespace Fpcache {

namespace {

// The chunk being collected. length sums the sizes of the files described by pending, not the
// bytes the chunk will take in the cache.
struct Output {
  std::unique_ptr<Channel::Out> ch;
  std::size_t count = 0;
  std::int64_t length = 0;
  std::string last;  // carries over chunk boundaries, as the reader expects
  std::vector<record> pending;
};

struct State {
  Prefs::pref<bool> fastercheck;
  // Of two records for one path the later one (the newer) is kept.
  std::unordered_map<std::string, entry> table{101};
  // Set only while a cache file is open for writing; without it, saving does nothing.
  std::optional<Output> out;
  // Counts records read, so two records for one path count twice although the table keeps one.
  std::size_t loaded = 0;
};
State* gState = nullptr;
State& st() {
  PV_ASSERT(gState != nullptr);
  return *gState;
}

template <typename F>
void debug(F&& f) {
  Util::debug("fpcache", std::forward<F>(f));
}

std::string failureText(const std::exception& e) {
  return e.what();
}

void addLoaded(std::string path, entry e) {
  State& s = st();
  s.table.insert_or_assign(std::move(path), std::move(e));
  ++s.loaded;
}

// Reads chunks until the end of the file or the first one that is cut or
// does not match its digests; what came before stays usable.
void loadChunks(Channel::In& in) {
  std::string prev;
  for (;;) {
    std::string head;
    try {
      // A chunk starts with two 16-byte digests, first of the marshal header, then of header and
      // body together, followed by the header itself. Running out of bytes here is also how an
      // intact file ends.
      head = in.reallyInputString(32 + Marshal::kHeaderSize);
    } catch (const Failure::EndOfFile&) {
      return;
    }
    std::string_view hv(head);
    std::string_view marshalHeader = hv.substr(32);
    // The header is verified before its length field is used, so that a damaged length does not
    // decide how much to read.
    if (Digest::string(marshalHeader) != hv.substr(0, 16)) {
      debug([] { Util::msg("bad header checksum\n"); });
      return;
    }
    std::size_t len;
    try {
      len = Marshal::data_size(marshalHeader, 0);
    } catch (const std::exception&) {
      debug([] { Util::msg("bad header checksum\n"); });
      return;
    }
    // Bounds the string allocated for the body.
    if (len > kMaxChunkBytes) {
      debug([] { Util::msg("bad chunk length\n"); });
      return;
    }
    // The second digest covers the header too, and from_string expects it, so the body is appended
    // to it.
    std::string value(marshalHeader);
    try {
      value += in.reallyInputString(len);
    } catch (const Failure::EndOfFile&) {
      return;
    }
    if (Digest::string(value) != hv.substr(16, 16)) {
      debug([] { Util::msg("bad chunk checksum\n"); });
      return;
    }
    std::vector<record> recs;
    try {
      recs = Marshal::from_string<std::vector<record>>(value);
    } catch (const Marshal::Error&) {
      return;
    }
    debug([&] { Util::msg("read chunk of %d files\n", static_cast<int>(recs.size())); });
    for (record& r : recs) {
      // Number of leading bytes taken from the previous path. After "src/a.c", the record (4,
      // "b.c") gives "src/b.c". The very first record must have 0, since prev starts empty.
      int shared = std::get<0>(r);
      // A count the previous path cannot supply is damage, not a path.
      if (shared < 0 || static_cast<std::size_t>(shared) > prev.size()) return;
      std::string path = prev.substr(0, static_cast<std::size_t>(shared)) + std::get<1>(r);
      // Copied before path is moved into the table; the next record, even in the next chunk,
      // builds on it.
      prev = path;
      addLoaded(std::move(path), std::move(std::get<2>(r)));
    }
  }
}

// Adds the file's records to the table. A failed open, a wrong header or a read error is only
// reported as a debug message, and the paths not loaded become cache misses.
void load(const System::fspath& file) {
  debug([&] { Util::msg("opening cache file %s for input\n", file); });
  std::unique_ptr<Channel::In> in;
  try {
    in = System::ops().open_in_bin(file);
  } catch (const std::exception& e) {
    debug([&] { Util::msg("could not open cache file %s: %s\n", file, failureText(e)); });
    return;
  }
  try {
    // Read as a fixed number of bytes: a damaged file without a line break
    // must not be read whole as one line.
    std::string line;
    try {
      // The extra byte is the line break. A file too short for the header leaves line empty, which
      // then fails the comparison.
      line = in->reallyInputString(std::string_view(kHeaderLine).size() + 1);
    } catch (const Failure::EndOfFile&) {
    }
    if (line != std::string(kHeaderLine) + "\n")
      debug([] { Util::msg("wrong header\n"); });
    else
      loadChunks(*in);
  } catch (const Failure::SystemFailure& e) {
    debug([&] { Util::msg("error in loading cache file %s: %s\n", file, failureText(e)); });
  }
  try {
    // Placed after the first try block so that the channel is closed after a read failure as well.
    in->close();
  } catch (const Failure::SystemFailure& e) {
    debug([&] { Util::msg("error in closing cache file %s: %s\n", file, failureText(e)); });
  }
}

// Truncates the file, so whatever is still wanted from it must have been loaded before.
void openOutput(const System::fspath& file) {
  State& s = st();
  debug([&] { Util::msg("opening cache file %s for output\n", file); });
  try {
    auto ch = System::ops().open_out_gen(
        {System::ChannelOpenFlag::WrOnly, System::ChannelOpenFlag::Create,
         System::ChannelOpenFlag::Trunc, System::ChannelOpenFlag::Binary},
        0600, file);
    ch->output(kHeaderLine);
    ch->output("\n");
    ch->flush();
    // Reached only once the header is written; on a failure out stays unset and later saves are
    // skipped.
    s.out.emplace();
    s.out->ch = std::move(ch);
  } catch (const Failure::SystemFailure& e) {
    debug([&] { Util::msg("could not open cache file %s: %s\n", file, failureText(e)); });
  }
}

void closeOutput() {
  State& s = st();
  if (!s.out) return;
  try {
    s.out->ch->close();
  } catch (const Failure::SystemFailure& e) {
    debug([&] { Util::msg("error in closing cache file: %s\n", failureText(e)); });
  }
  // Done even when the close failed, so that nothing more is written to this channel.
  s.out.reset();
}

// Needs an open output. The last path is not reset here, because the first record of the next
// chunk is shortened against it, just as loadChunks carries prev along.
void writeChunk() {
  State& s = st();
  Output& o = *s.out;
  std::string value = Marshal::to_string(o.pending);
  o.pending.clear();
  o.count = 0;
  o.length = 0;
  try {
    // This order is what loadChunks expects: header digest, digest of the whole value, then the
    // value.
    o.ch->output(Digest::string(std::string_view(value).substr(0, Marshal::kHeaderSize)));
    o.ch->output(Digest::string(value));
    o.ch->output(value);
    o.ch->flush();
  } catch (const Failure::SystemFailure& e) {
    debug([&] { Util::msg("error in writing to cache file: %s\n", failureText(e)); });
    // Destroys the Output that o refers to, so neither this function nor its caller may use it
    // afterwards. Chunks completed earlier can still be loaded.
    closeOutput();
  }
}

// Gives a saved stamp the type that Osx::ressUnchanged takes. An AppleDouble stamp is copied field
// by field; the other alternatives convert directly.
Osx::ressInfo stampAsInfo(const Osx::ressStamp& r) {
  return std::visit(
      [](const auto& x) -> Osx::ressInfo {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Osx::AppleDoubleStamp>) {
          Osx::AppleDoubleRess a;
          a.inode = x.inode;
          a.mtime = x.mtime;
          a.ctime = x.ctime;
          a.length = x.length;
          return a;
        } else {
          return x;
        }
      },
      r);
}

}  // namespace

const Prefs::pref<bool>& fastercheckUNSAFE() {
  return st().fastercheck;
}

void init(bool useCache, bool ignoreArchives, const System::fspath& file) {
  // Ends an earlier session first: its pending records must reach the disk before the file is read
  // again. When caching is off this also leaves an empty table and no output, so lookups miss and
  // saves do nothing.
  finish();
  if (!useCache || ignoreArchives) return;
  st().loaded = 0;
  // Must come before openOutput, which empties the same file.
  load(file);
  openOutput(file);
}

void finish() {
  State& s = st();
  s.table.clear();
  if (!s.out) return;
  // Holds the records that never reached a chunk limit; without this they would be lost.
  if (!s.out->pending.empty()) writeChunk();
  closeOutput();
}

namespace {
void saveKey(const std::string& p, const entry& e) {
  State& s = st();
  if (!s.out) return;
  Output& o = *s.out;
  o.length += Props::length(std::get<0>(e));
  ++o.count;
  // Finds the common prefix with the path saved just before. After "doc/x1", the path "doc/x2" is
  // stored as (5, "2"). Sorted paths therefore take less room, but any order can be read back.
  std::size_t n = 0;
  while (n < p.size() && n < o.last.size() && p[n] == o.last[n]) ++n;
  o.pending.emplace_back(static_cast<int>(n), p.substr(n), e);
  o.last = p;
  // Tested after adding, so a chunk may hold kChunkRecords + 1 records, and one file larger than
  // kChunkFileBytes causes a write at once. This must stay the last step, as a failed write
  // destroys o.
  if (o.count > kChunkRecords || o.length > kChunkFileBytes) writeChunk();
}
}  // namespace

void save(const Path::local& path, const entry& e) {
  saveKey(Path::toString(path), e);
}

void forget(const System::fspath& file, const Path::local& path) {
  State& s = st();
  const std::string& key = Path::toString(path);
  // While a scan writes the cache, what it has not written yet is what
  // the table holds.
  if (s.out) {
    // Enough to make the next lookup of this path miss.
    s.table.erase(key);
    return;
  }
  // Starts from the file alone, so that entries left in the table are not written back with it.
  s.table.clear();
  load(file);
  // A path without a record needs no rewrite, so the file is left as it is.
  if (s.table.erase(key) == 0) {
    s.table.clear();
    return;
  }
  debug([&] { Util::msg("forgetting the cache entry of %s\n", key); });
  // Copied out because the table has no order to sort, and finish() clears it.
  std::vector<std::pair<std::string, entry>> kept(s.table.begin(), s.table.end());
  s.table.clear();
  // In path order, as a scan writes them, so that paths share prefixes.
  std::sort(kept.begin(), kept.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  openOutput(file);
  for (const auto& [p, e] : kept) saveKey(p, e);
  // Writes the last chunk and closes, leaving the table empty and no output open, as before the
  // call.
  finish();
}

// Compares exact endings: "a/b.xls" matches, "a/b.xlsx" does not.
bool excelFile(const Path::local& path) {
  std::string_view p = Path::toString(path);
  auto endsWith = [&](std::string_view s) {
    return p.size() >= s.size() && p.substr(p.size() - s.size()) == s;
  };
  return endsWith(".xls") || endsWith(".mpp");
}

bool dataClearlyUnchanged(bool useCache, const Path::local& path, const Fileinfo::t& info,
                          const Props::t& props, const Fileinfo::fileStamp& stamp) {
  if (!useCache) return false;
  if (!Props::same_time(info.props, props)) return false;
  if (Props::length(info.props) != Props::length(props)) return false;
  // For these files an equal time and length is not accepted as proof, so they are not answered
  // from the cache.
  if (excelFile(path)) return false;
  // The inode is compared only if the saved stamp has one; otherwise time and length decide.
  if (auto* i = std::get_if<Fileinfo::InodeStamp>(&stamp)) return i->inode == info.inode;
  return true;
}

bool ressClearlyUnchanged(bool useCache, const Fileinfo::t& info, const Osx::ressStamp& rs,
                          bool dataUnchanged) {
  if (!useCache) return false;
  return Osx::ressUnchanged(stampAsInfo(rs), info.osxInfo.ressInfo, std::nullopt, dataUnchanged);
}

// Returns the entry for one path from the cache, as a pseudo fingerprint, or by digesting the
// file, and records it in the output if one is open.
entry fingerprint(std::optional<bool> newFile, bool useCache, const Fspath::t& root,
                  const Path::local& path, const Fileinfo::t& info,
                  const std::optional<Os::fullfingerprint>& known,
                  const Fileinfo::Held* held) {
  State& s = st();
  const std::string& key = Path::toString(path);
  auto it = s.table.find(key);
  std::optional<entry> result;
  if (it != s.table.end()) {
    const auto& [props, fp, stamp, rs] = it->second;
    bool data = dataClearlyUnchanged(useCache, path, info, props, stamp);
    if (data && ressClearlyUnchanged(useCache, info, rs, data)) {
      debug([&] { Util::msg("cache hit for path %s\n", key); });
      // Only the fingerprint is reused. Properties and stamps come from the current info, so the
      // next run compares with the present state.
      result = entry{info.props, fp, Fileinfo::stamp(info), Osx::stamp(info.osxInfo)};
    }
  }
  if (!result) {
    if (useCache) debug([&] { Util::msg("cache miss for path %s\n", key); });
    // An unset newFile counts as not new, so the contents are fingerprinted.
    if (Prefs::read(s.fastercheck) && newFile.value_or(false)) {
      debug([&] {
        Util::msg("skipping initial fingerprint of %s\n",
                  Fspath::toPrintString(Fspath::concat(root, path)));
      });
      Os::fullfingerprint fp =
          Os::pseudoFingerprint(Path::makeGlobal(path), Props::length(info.props));
      Fileinfo::t again = Fileinfo::get(false, root, path);
      result = entry{again.props, fp, Fileinfo::stamp(again), Osx::stamp(again.osxInfo)};
    } else {
      auto [fresh, fp] = Os::safeFingerprint(root, path, info, known, held);
      // The properties come from fresh, returned together with the digest, rather than from the
      // info gathered earlier.
      result = entry{fresh.props, fp, Fileinfo::stamp(fresh), Osx::stamp(fresh.osxInfo)};
    }
  }
  // Hits are saved too: the file was emptied when the session began, so an entry not written again
  // would be missing in the next run.
  save(path, *result);
  return *result;
}

std::size_t loadedCountForTesting() {
  return st().loaded;
}

void init() {
  // A repeated call keeps the existing table and output and does not create the preference twice.
  if (gState != nullptr) return;
  gState = new State();  // lives as long as the process
  gState->fastercheck = Prefs::createBool(
      {.name = "fastercheckUNSAFE",
       .dflt = false,
       .doc = "!skip computing fingerprints for new files (experts only!)",
       .fulldoc = "THIS FEATURE IS STILL EXPERIMENTAL AND SHOULD BE USED WITH EXTREME CAUTION.  "
                  "\n\nWhen this flag is set to {\\tt true}, Parivo will compute a 'pseudo-"
                  "fingerprint' the first time it sees a file instead of reading the file's "
                  "contents.  This speeds up the first run that builds new archives, but a "
                  "conflict between two new files of the same length on both sides can be "
                  "missed, and a new file that was only touched can be shown as changed.  Set it "
                  "only for the first run that builds new archives for replicas that are known "
                  "to be already synchronized."});
}

}  // namespace Fpcache
