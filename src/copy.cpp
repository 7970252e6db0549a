#include "copy.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "abort.h"
#include "clroot.h"
#include "external.h"
#include "fpcache.h"
#include "fs.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "pbase/pprintf.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "system/failure.h"
#include "system/filecopy.h"
#include "system/system_generic.h"
#include "system/system_impl.h"
#include "transfer.h"
#include "update.h"
#include "xferhint.h"

namespace Copy {

namespace {

using Filesize = Putil::Filesize::t;

// ---- Wire records ------------------------------------------------------------

struct transferFileArgs {
  Fspath::t fspathFrom;
  Path::local pathFrom;
  Fspath::t fspathTo;
  Path::local pathTo;
  Path::local realPathTo;
  Files::copyMode update;
  Props::t desc;
  Os::fullfingerprint fp;
  Osx::ressStamp ress;
  int id = 0;
  static constexpr auto marshalFields() {
    return std::tuple{&transferFileArgs::fspathFrom, &transferFileArgs::pathFrom,
                      &transferFileArgs::fspathTo,   &transferFileArgs::pathTo,
                      &transferFileArgs::realPathTo, &transferFileArgs::update,
                      &transferFileArgs::desc,       &transferFileArgs::fp,
                      &transferFileArgs::ress,       &transferFileArgs::id};
  }
};

struct DONE {
  transferStatus status;
  std::optional<std::string> log;
  static constexpr auto marshalFields() { return std::tuple{&DONE::status, &DONE::log}; }
};
struct EXTERNAL {
  bool resume = false;
  static constexpr auto marshalFields() { return std::tuple{&EXTERNAL::resume}; }
};
using transferFileReply = std::variant<DONE, EXTERNAL>;

struct compressArgs {
  std::optional<Transfer::Rsync::blockSignatures> sigs;
  Fspath::t fspathFrom;
  Path::local pathFrom;
  kind k;
  Marshal::Int64 srcLength;
  int id = 0;
  int fileId = 0;
  static constexpr auto marshalFields() {
    return std::tuple{&compressArgs::sigs,      &compressArgs::fspathFrom, &compressArgs::pathFrom,
                      &compressArgs::k,         &compressArgs::srcLength,  &compressArgs::id,
                      &compressArgs::fileId};
  }
};

struct fingerprintSubfileArgs {
  Fspath::t fspath;
  Path::local path;
  Marshal::Int64 length;
  static constexpr auto marshalFields() {
    return std::tuple{&fingerprintSubfileArgs::fspath, &fingerprintSubfileArgs::path,
                      &fingerprintSubfileArgs::length};
  }
};

struct checkSourceArgs {
  Path::local pathFrom;
  Props::t desc;
  Os::fullfingerprint fp;
  std::optional<Fileinfo::fileStamp> stamp;
  Osx::ressStamp ress;
  std::optional<Os::fullfingerprint> newFp;
  bool paranoid = false;
  static constexpr auto marshalFields() {
    return std::tuple{&checkSourceArgs::pathFrom, &checkSourceArgs::desc,
                      &checkSourceArgs::fp,       &checkSourceArgs::stamp,
                      &checkSourceArgs::ress,     &checkSourceArgs::newFp,
                      &checkSourceArgs::paranoid};
  }
};

struct saveTempArgs {
  Fspath::t workingDir;
  Path::local tempPath;
  Path::local finalPath;
  std::string reason;
  static constexpr auto marshalFields() {
    return std::tuple{&saveTempArgs::workingDir, &saveTempArgs::tempPath,
                      &saveTempArgs::finalPath, &saveTempArgs::reason};
  }
};

// One chunk of the stream: the file id as a wire integer, then the bytes
// of one token buffer, written straight from the sender's buffer.
struct transferChunk {
  int fileId = 0;
  Transfer::transferInstruction ti;
};
struct chunkMarshal {
  static std::size_t marshal(const transferChunk& c, Remote::chunks& out) {
    out.push_back(Remote::encodeInt(c.fileId));
    out.push_back({c.ti.buffer, c.ti.offset, c.ti.length});
    return Remote::intSize + c.ti.length;
  }
  static transferChunk unmarshal(const Bytearray::t& unit, std::size_t ofs) {
    if (unit.length() < ofs + Remote::intSize)
      throw Remote::ProtocolError("Protocol error: transfer chunk without its file id");
    transferChunk c;
    c.fileId = Remote::decodeInt(unit, ofs);
    c.ti.buffer = unit;
    c.ti.offset = ofs + Remote::intSize;
    c.ti.length = unit.length() - c.ti.offset;
    return c;
  }
};

// ---- State -------------------------------------------------------------------

struct FpHash {
  std::size_t operator()(const Os::fullfingerprint& f) const {
    return static_cast<unsigned>(Os::fullfingerprintHash(f));
  }
};
struct FpEqual {
  bool operator()(const Os::fullfingerprint& a, const Os::fullfingerprint& b) const {
    return Os::fullfingerprintEqual(a, b);
  }
};

using decoder = std::function<void(const Transfer::transferInstruction&)>;

struct State {
  Prefs::pref<bool> rsync;
  Lwt_util::region transferRegion = Lwt_util::make_region(440);
  Lwt_util::region rsyncRegion = Lwt_util::make_region(40960);
  Lwt_util::region copyprogRegion = Lwt_util::make_region(1);
  Prefs::pref<std::string> copyprog, copyprogrest;
  Prefs::pref<int> copythreshold, copymax;
  Prefs::pref<Prefs::boolWithDefault> copyquoterem;
  markPossiblyUpdatedFn markPossiblyUpdated;

  Remote::MsgIdMap<decoder> decompressors;
  std::unordered_map<Os::fullfingerprint, std::deque<Lwt::thread<void>>, FpHash, FpEqual>
      transfersInProgress;
  // Files written on this host since the last flush, kept only where the
  // platform cannot flush a whole file system: (working directory, final
  // name).
  std::vector<std::pair<Fspath::t, Path::local>> unflushed;
  // The working directories written to since the last flush: a followed
  // link or a mount point can put one on another file system than its
  // root's.
  std::unordered_set<std::string> unflushedDirs;
  // The working directories this host set up for copies into place: the
  // only places a peer's transfer may write to.
  std::unordered_set<std::string> workingDirs;
  // The directories a peer may read from besides the roots (SourceDirGrant).
  std::unordered_multiset<std::string> sourceDirs;

  std::optional<Remote::rootCmdWithConnectionClient<transferFileArgs, transferFileReply>>
      transferFileCmd;
  std::optional<Remote::rootCmdWithConnectionClient<transferFileArgs, transferStatus>>
      finishExternalCmd;
  std::optional<Remote::serverCmd<compressArgs, void>> compressCmd;
  std::optional<Remote::streamCmd<transferChunk, chunkMarshal>> chunkCmd;
  std::optional<Remote::serverCmd<fingerprintSubfileArgs, std::vector<Fingerprint::t>>>
      fingerprintSubfileCmd;
  std::optional<Remote::rootCmdClient<checkSourceArgs, void>> checkSourceCmd;
  std::optional<Remote::rootCmdClient<saveTempArgs, void>> saveTempCmd;
  std::optional<Remote::rootCmdClient<bool, void>> makeDurableCmd;
};

State& st() {
  static State* s = new State();  // lives as long as the process
  return *s;
}

template <typename F>
void debug(F&& f) {
  Util::debug("copy", std::forward<F>(f));
}

std::int64_t ressLengthOf(const Osx::ressStamp& r) {
  return std::visit(
      [](const auto& x) -> std::int64_t {
        if constexpr (requires { x.length; })
          return x.length.value;
        else
          return 0;
      },
      r);
}

bool isRess(const kind& k) {
  return std::holds_alternative<RESS>(k);
}
std::int64_t appendOffset(const kind& k) {
  const DATA_APPEND* a = std::get_if<DATA_APPEND>(&k);
  return a ? a->offset.value : 0;
}

std::string fullPath(const Fspath::t& f, const Path::local& p) {
  return Fspath::toPrintString(Fspath::concat(f, p));
}

// Only a system failure or a Transient triggers a cleanup; anything else
// (an assertion, a fatal failure) passes untouched.
bool cleanable(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Util::Transient&) {
    return true;
  } catch (const Failure::SystemFailure&) {
    return true;
  } catch (...) {
    return false;
  }
}

template <typename F, typename C>
auto protect(F&& f, C&& cleanup) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (cleanable(e)) {
      try {
        cleanup();
      } catch (const Failure::SystemFailure&) {
      }
    }
    std::rethrow_exception(e);
  }
}

// A reference input that reads a file from an offset as if the file began
// there: a resumed transfer's blocks are numbered from the kept prefix on
// both sides, so block k of the old file lies at offset + k * block size.
class ShiftedSource : public Channel::Source {
 public:
  ShiftedSource(std::unique_ptr<Channel::Source> inner, std::int64_t base)
      : inner_(std::move(inner)), base_(base) {
    if (base_ > 0) inner_->seek(base_);
  }
  std::size_t read(char* p, std::size_t n) override { return inner_->read(p, n); }
  void close() override { inner_->close(); }
  void seek(std::int64_t offset) override { inner_->seek(base_ + offset); }

 private:
  std::unique_ptr<Channel::Source> inner_;
  std::int64_t base_;
};

// ---- Opening files -------------------------------------------------------------

std::unique_ptr<Channel::In> openFileIn(const Fspath::t& fspath, const Path::local& path,
                                        const kind& k) {
  if (isRess(k)) return Osx::openRessIn(fspath, path);
  auto in = Fs::open_in_bin(Fspath::concat(fspath, path));
  std::int64_t ofs = appendOffset(k);
  if (ofs > 0) in->seek(ofs);
  return in;
}

std::unique_ptr<Channel::In> openReferenceIn(const Fspath::t& fspath, const Path::local& path,
                                             const kind& k) {
  if (isRess(k)) return Osx::openRessIn(fspath, path);
  Channel::OwnedFd fd = Fs::openSource(Fspath::concat(fspath, path));
  return std::make_unique<Channel::In>(
      std::make_unique<ShiftedSource>(Channel::fdSource(std::move(fd)), appendOffset(k)));
}

bool exclusiveCreateRefused(const Failure::SyscallError& e) {
  // 524 is the kernel's ENOTSUPP, which some network file systems leak.
  return e.error().kind == Failure::ErrorKind::Eopnotsupp || e.error().code == 524;
}

// Where the file system refuses exclusive creates: the plain one.
Channel::OwnedFd createTruncatingDataOut(const Fspath::t& f) {
  using O = System::OpenFlag;
  return Fs::openfile(f, {O::WrOnly, O::Creat, O::Trunc}, 0600);
}

// The new data fork, created exclusively (a file of the same temporary name
// that appeared meanwhile is not ours to overwrite).
Channel::OwnedFd createDataOut(const Fspath::t& fspath, const Path::local& path) {
  Fspath::t f = Fspath::concat(fspath, path);
  using O = System::OpenFlag;
  try {
    return Fs::openfile(f, {O::WrOnly, O::Creat, O::Excl}, 0600);
  } catch (const Failure::SyscallError& e) {
    if (Util::osType() == Util::OsType::Win32 || !exclusiveCreateRefused(e)) throw;
  }
  return createTruncatingDataOut(f);
}

void removeOldTempFile(const Fspath::t& fspath, const Path::local& path);

// The new data fork of a local copy, where a temporary file an earlier run
// left under that name is removed first. Asking the exclusive create tells
// whether one is there: nothing is looked up for every file copied.
Channel::OwnedFd createFreshDataOut(const Fspath::t& fspath, const Path::local& path) {
  Fspath::t f = Fspath::concat(fspath, path);
  using O = System::OpenFlag;
  bool refused = false;
  try {
    return Fs::openfile(f, {O::WrOnly, O::Creat, O::Excl}, 0600);
  } catch (const Failure::SyscallError& e) {
    refused = Util::osType() != Util::OsType::Win32 && exclusiveCreateRefused(e);
    if (!refused && e.error().kind != Failure::ErrorKind::Eexist) throw;
  }
  removeOldTempFile(fspath, path);
  // A file system that refused the exclusive create refuses it again.
  if (refused) return createTruncatingDataOut(f);
  return createDataOut(fspath, path);
}

std::unique_ptr<Channel::Out> openFileOut(const Fspath::t& fspath, const Path::local& path,
                                          const kind& k, std::int64_t length) {
  if (isRess(k)) return Osx::openRessOut(fspath, path, length);
  if (const DATA_APPEND* a = std::get_if<DATA_APPEND>(&k)) {
    Fspath::t f = Fspath::concat(fspath, path);
    Channel::OwnedFd fd = Fs::openfile(f, {System::OpenFlag::WrOnly}, 0600);
    Fs::chmod(f, 0600);
    auto out = std::make_unique<Channel::Out>(Channel::fdSink(std::move(fd)));
    out->seek(a->offset.value);
    return out;
  }
  return std::make_unique<Channel::Out>(Channel::fdSink(createDataOut(fspath, path)),
                                        Channel::bufferForFile(length));
}

void showPrefixProgress(Putil::ItemId::t id, const kind& k) {
  if (const DATA_APPEND* a = std::get_if<DATA_APPEND>(&k))
    Putil::showProgress(id, a->offset.value, "r");
}

Fileinfo::t setFileinfo(const Fspath::t& fspathTo, const Path::local& pathTo,
                        const Path::local& realPathTo, const Files::copyMode& update,
                        const Props::t& desc) {
  if (update.isUpdate())
    return Fileinfo::set(fspathTo, pathTo, Fileinfo::SetCopy{realPathTo}, desc);
  return Fileinfo::set(fspathTo, pathTo, Fileinfo::SetDefault{Props::fileDefault()}, desc);
}

void removeOldTempFile(const Fspath::t& fspath, const Path::local& path) {
  if (Os::exists(fspath, path)) {
    debug([&] {
      Util::msg("Removing old temp file %s / %s\n", Fspath::toDebugString(fspath),
                Path::toString(path));
    });
    Os::delete_(fspath, path);
  }
}

void noteWritten(const Fspath::t& fspathTo, const Path::local& realPathTo) {
  if (Filecopy::canSyncFileSystem())
    st().unflushedDirs.insert(fspathTo.str());
  else
    st().unflushed.emplace_back(fspathTo, realPathTo);
}

// ---- Local copies ------------------------------------------------------------------

// The size from which a copied file's writeback is started as soon as it
// is written (measured: below a few hundred KiB the flush does better).
constexpr std::int64_t kEarlyWriteback = 1 << 20;

void copyContents(const Fspath::t& fspathFrom, const Path::local& pathFrom,
                  const Fspath::t& fspathTo, const Path::local& pathTo, const kind& k,
                  std::int64_t length, std::optional<Putil::ItemId::t> idOpt) {
  // A local copy never waits on the event loop: Ctrl-C is looked for at
  // each block.
  std::int64_t copied = 0;
  auto progress = [idOpt, &copied](std::int64_t n) {
    if (idOpt) Putil::showProgress(*idOpt, n, "l");
    copied += n;
    Update::pausePoint("copyBlock", copied);
    Lwt_unix::checkInterrupt();
  };
  Lwt_unix::checkInterrupt();
  if (isRess(k)) {
    auto in = openFileIn(fspathFrom, pathFrom, k);
    protect(
        [&] {
          auto out = openFileOut(fspathTo, pathTo, k, length);
          protect([&] { Putil::readWriteBounded(*in, *out, length, progress); },
                  [&] { out.reset(); });
          in->close();
          out->close();
        },
        [&] { in.reset(); });
    return;
  }
  // The data fork goes through the fastest copy of the platform, between
  // the two descriptors.
  Channel::OwnedFd in = Fs::openSource(Fspath::concat(fspathFrom, pathFrom));
  Channel::OwnedFd out = createFreshDataOut(fspathTo, pathTo);
  Filecopy::copy(in.get(), out.get(), length, progress);
  // A large file is written back from now on, while the next files are
  // copied, so the flush before the commit finds little of it left. A small
  // one is not: one request for each costs more than the flush it saves,
  // which writes many small files together.
  if (length >= kEarlyWriteback) Filecopy::startWriteback(out.get());
  in.close();
  out.close();
}

// ---- The queue of transfers of equal contents -----------------------------------------

void wakeupNextTransfer(const Os::fullfingerprint& fp) {
  auto& table = st().transfersInProgress;
  auto it = table.find(fp);
  if (it == table.end()) return;
  if (it->second.empty()) {
    table.erase(it);
    return;
  }
  Lwt::thread<void> next = it->second.front();
  it->second.pop_front();
  Lwt::wakeup(next);
}

template <typename V>
Lwt::thread<V> executeTransfer(Os::fullfingerprint fp, std::function<Lwt::thread<V>()> f) {
  std::exception_ptr failed;
  std::optional<V> v;
  try {
    auto th = f();
    v.emplace(co_await th);
  } catch (...) {
    failed = std::current_exception();
  }
  wakeupNextTransfer(fp);
  if (failed) std::rethrow_exception(failed);
  co_return std::move(*v);
}

template <typename V>
Lwt::thread<V> registerFileTransfer(Path::local pathTo, Os::fullfingerprint fp,
                                    std::function<Lwt::thread<V>()> f) {
  if (!Prefs::read(Xferhint::xferbycopying())) {
    auto th = f();
    co_return co_await th;
  }
  auto& table = st().transfersInProgress;
  auto it = table.find(fp);
  if (it != table.end()) {
    debug([&] { Util::msg("delaying tranfer of file %s\n", Path::toString(pathTo)); });
    Lwt::thread<void> w = Lwt::wait<void>();
    it->second.push_back(w);
    co_await w;
  } else {
    table.emplace(fp, std::deque<Lwt::thread<void>>{});
  }
  auto th = executeTransfer<V>(fp, std::move(f));
  co_return co_await th;
}

// ---- Shortcuts ---------------------------------------------------------------------------

std::optional<std::pair<Fileinfo::t, std::string>> tryCopyMovedFile(
    const Fspath::t& fspathTo, const Path::local& pathTo, const Path::local& realPathTo,
    const Files::copyMode& update, const Props::t& desc, const Os::fullfingerprint& fp,
    const Osx::ressStamp& ress, Putil::ItemId::t id, bool& wroteTemp) {
  if (!Prefs::read(Xferhint::xferbycopying())) return std::nullopt;
  return Util::convertUnixErrorsToTransient(
      "tryCopyMovedFile", [&]() -> std::optional<std::pair<Fileinfo::t, std::string>> {
        debug([&] {
          Util::msg("tryCopyMovedFile: -> %s /%s/\n", Path::toString(pathTo),
                    Os::fullfingerprint_to_string(fp));
        });
        auto hint = Xferhint::lookup(fp);
        if (!hint) return std::nullopt;
        const auto& [candFspath, candGlobal, handle] = *hint;
        Path::local candPath = Path::forceLocal(candGlobal);
        debug([&] {
          Util::msg("tryCopyMovedFile: found match at %s,%s. Try local copying\n",
                    Fspath::toDebugString(candFspath), Path::toString(candPath));
        });
        try {
          Fileinfo::t info = Fileinfo::get(true, candFspath, candPath);
          if (info.kind == Fileinfo::typ::ABSENT ||
              Props::length(info.props) != Props::length(desc)) {
            debug([&] {
              Util::msg("tryCopyMoveFile: candidate file %s disappeared!\n",
                        Path::toString(candPath));
            });
            Xferhint::deleteEntry(handle);
            return std::nullopt;
          }
          wroteTemp = true;
          localFile(candFspath, candPath, fspathTo, pathTo, realPathTo, update, desc,
                    ressLengthOf(ress), id);
          auto [info2, complete] = fileIsTransferred(fspathTo, pathTo, desc, fp, ress);
          if (complete) {
            debug([&] { Util::msg("tryCopyMoveFile: success.\n"); });
            std::string text = Pprintf::sprintf(
                "Shortcut: copied %s/%s from local file %s/%s\n", Fspath::toPrintString(fspathTo),
                Path::toString(realPathTo), Fspath::toPrintString(candFspath),
                Path::toString(candPath));
            return std::pair{info2, text};
          }
          debug([&] {
            Util::msg("tryCopyMoveFile: candidate file %s modified!\n", Path::toString(candPath));
          });
          Xferhint::deleteEntry(handle);
          return std::nullopt;
        } catch (const Util::Transient& e) {
          debug([&] {
            Util::msg("tryCopyMovedFile: local copy from %s didn't work [%s]",
                      Path::toString(candPath), e.message());
          });
          Xferhint::deleteEntry(handle);
          return std::nullopt;
        }
      });
}

// ---- One fork over the protocol: the destination's side --------------------------------

// The handles of one fork transfer, opened by the first buffer that needs
// them and closed at the end token, when "compress" returns, or on failure.
struct forkTransfer {
  Fspath::t fspathTo;
  Path::local pathTo;
  Path::local realPathTo;
  kind k;
  std::int64_t srcLength = 0;  // an upper bound of what this transfer writes
  Putil::ItemId::t id = 0;
  std::unique_ptr<Channel::Out> out;
  std::unique_ptr<Channel::In> ref;
  Transfer::receiveState recv;
  std::optional<Transfer::Rsync::decompressState> delta;
  bool ended = false;
  std::int64_t received = 0;  // bytes written to the destination so far

  Channel::Out& destination() {
    if (!out) {
      if (!isRess(k)) Abort::check(id);
      out = openFileOut(fspathTo, pathTo, k, srcLength);
      showPrefixProgress(id, k);
    }
    return *out;
  }
  Channel::In& reference() {
    if (!ref) ref = openReferenceIn(fspathTo, realPathTo, k);
    return *ref;
  }
  void closeAll() {
    Util::convertUnixErrorsToTransient("closing files", [&] {
      if (ref) {
        ref->close();
        ref.reset();
      }
      if (out) {
        out->close();
        out.reset();
      }
    });
  }
  void closeAllNoError() {
    try {
      if (ref) ref->close();
    } catch (...) {
    }
    try {
      if (out) out->close();
    } catch (...) {
    }
  }
};

Lwt::thread<void> rsyncThrottle(bool useRsync, std::int64_t srcLength, std::int64_t destLength,
                                std::function<Lwt::thread<void>()> f) {
  if (!useRsync) {
    auto th = f();
    co_await th;
    co_return;
  }
  long weight = static_cast<long>(Transfer::Rsync::memoryFootprint(srcLength, destLength));
  auto th = Lwt_util::run_in_region(st().rsyncRegion, weight, std::move(f));
  co_await th;
}

Lwt::thread<void> runCompress(Remote::connection connFrom, compressArgs args,
                              std::shared_ptr<forkTransfer> ft) {
  State& s = st();
  int fileId = args.fileId;
  std::exception_ptr failed;
  try {
    auto th = (*s.compressCmd)(connFrom, std::move(args));
    co_await th;
  } catch (...) {
    failed = std::current_exception();
  }
  s.decompressors.erase(fileId);
  if (failed) {
    ft->closeAllNoError();
    std::rethrow_exception(failed);
  }
  ft->closeAll();
}

Lwt::thread<void> transferFileContents(Remote::connection connFrom, Fspath::t fspathFrom,
                                       Path::local pathFrom, Fspath::t fspathTo,
                                       Path::local pathTo, Path::local realPathTo,
                                       Files::copyMode update, kind k, std::int64_t srcLength,
                                       Putil::ItemId::t id) {
  std::int64_t destLength = isRess(k) ? update.oldRessLength() : update.oldDataLength();
  // A resumed transfer produces only what follows the kept prefix, against
  // what follows it in the old file: the announced length is an upper
  // bound of the bytes still to come, never the file's whole length.
  std::int64_t skip = appendOffset(k);
  std::int64_t toCome = std::max<std::int64_t>(0, srcLength - skip);
  std::int64_t oldLeft = std::max<std::int64_t>(0, destLength - skip);
  bool useRsync = Prefs::read(st().rsync) && Transfer::Rsync::aboveRsyncThreshold(oldLeft) &&
                  Transfer::Rsync::aboveRsyncThreshold(toCome);

  auto body = [=]() -> Lwt::thread<void> {
    auto ft = std::make_shared<forkTransfer>();
    ft->fspathTo = fspathTo;
    ft->pathTo = pathTo;
    ft->realPathTo = realPathTo;
    ft->k = k;
    ft->srcLength = toCome;
    ft->id = id;
    ft->recv.announced = toCome;
    // Not owned here: the decoders that call it own ft.
    forkTransfer* counted = ft.get();
    Transfer::progressFn progress = [id, counted](Filesize n) {
      Putil::showProgress(id, n, "r");
      counted->received += n;
      Update::pausePoint("copyBlock", counted->received);
    };

    std::optional<Transfer::Rsync::blockSignatures> sigs;
    decoder dec;
    if (useRsync) {
      Util::convertUnixErrorsToTransient("preprocessing file", [&] {
        Channel::In& r = ft->reference();
        auto [sg, blockSize] = protect(
            [&] { return Transfer::Rsync::rsyncPreprocess(r, toCome, oldLeft); },
            [&] { ft->closeAllNoError(); });
        (void)blockSize;
        ft->closeAll();
        ft->delta.emplace(Transfer::Rsync::makeDecompressState(sg, toCome));
        sigs = std::move(sg);
      });
      Os::testPoint("deltaSignatures");
      dec = [ft, progress](const Transfer::transferInstruction& ti) {
        if (ft->ended) return;
        ft->ended = true;  // until this buffer went in whole: nothing after a failure
        Channel::In& r = ft->reference();
        Channel::Out& o = ft->destination();
        if (Transfer::Rsync::rsyncDecompress(*ft->delta, r, o, progress, ti))
          ft->closeAll();
        else
          ft->ended = false;
      };
    } else {
      dec = [ft, progress](const Transfer::transferInstruction& ti) {
        if (ft->ended) return;
        ft->ended = true;  // until this buffer went in whole: nothing after a failure
        Channel::Out& o = ft->destination();
        if (Transfer::receive(o, ft->recv, progress, ti))
          ft->closeAll();
        else
          ft->ended = false;
      };
    }
    int fileId = Remote::newMsgId();
    st().decompressors[fileId] = std::move(dec);
    compressArgs args{std::move(sigs), fspathFrom, pathFrom, k, srcLength, id, fileId};
    auto th = runCompress(connFrom, std::move(args), ft);
    co_await th;
  };
  auto th = rsyncThrottle(useRsync, toCome, oldLeft, body);
  co_await th;
}

// The rest of a transfer once the data fork is in the temporary file: the
// resource fork over the protocol, the properties, the fingerprint check.
Lwt::thread<transferStatus> transferResourceForkAndSetFileinfo(Remote::connection connFrom,
                                                               transferFileArgs a) {
  std::int64_t rl = ressLengthOf(a.ress);
  if (rl > 0) {
    auto rth = transferFileContents(connFrom, a.fspathFrom, a.pathFrom, a.fspathTo, a.pathTo,
                                    a.realPathTo, a.update, RESS{}, rl, a.id);
    co_await rth;
  }
  // The check reads the file back right after its properties were set and
  // looked at, with nothing done to it in between: that look serves both.
  Fileinfo::t seen = setFileinfo(a.fspathTo, a.pathTo, a.realPathTo, a.update, a.desc);
  auto cth = paranoidCheck(std::move(a.fspathTo), std::move(a.pathTo), std::move(a.fp),
                           std::move(seen));
  co_return co_await cth;
}

// tempAbsent: nothing was at the temporary path when tempInfo was taken,
// and nothing of this run has written there since.
Lwt::thread<transferStatus> reallyTransferFile(Remote::connection connFrom, transferFileArgs a,
                                               Fileinfo::t tempInfo, bool tempAbsent) {
  debug([&] {
    Util::msg("reallyTransferFile(%s,%s) -> (%s,%s,%s,%s)\n", Fspath::toDebugString(a.fspathFrom),
              Path::toString(a.pathFrom), Fspath::toDebugString(a.fspathTo),
              Path::toString(a.pathTo), Path::toString(a.realPathTo), Props::toString(a.desc));
  });
  auto pth = validFilePrefix(connFrom, a.fspathFrom, a.pathFrom, a.fspathTo, a.pathTo, tempInfo,
                             a.desc);
  std::optional<std::int64_t> prefix = co_await pth;
  kind k = DATA{};
  if (prefix) {
    debug([&] {
      Util::msg("Keeping %s bytes previously transferred for file %s\n",
                Putil::Filesize::toString(*prefix), Path::toString(a.pathFrom));
    });
    k = DATA_APPEND{*prefix};
  } else if (!tempAbsent) {
    // Where nothing was there (the usual case: no earlier attempt), asking
    // again costs a lookup per file for nothing; the temporary file is
    // created exclusively, so anything that appeared since fails this item
    // rather than being written into.
    removeOldTempFile(a.fspathTo, a.pathTo);
  }
  auto th = transferFileContents(connFrom, a.fspathFrom, a.pathFrom, a.fspathTo, a.pathTo,
                                 a.realPathTo, a.update, k, Props::length(a.desc), a.id);
  co_await th;
  auto fth = transferResourceForkAndSetFileinfo(std::move(connFrom), std::move(a));
  co_return co_await fth;
}

// The "transferFile" command, on the destination host.
Lwt::thread<transferFileReply> transferFileLocalUnconverted(Remote::connection connFrom,
                                                 transferFileArgs a) {
  auto [tempInfo, complete] = fileIsTransferred(a.fspathTo, a.pathTo, a.desc, a.fp, a.ress);
  if (complete) {
    std::string text = Pprintf::sprintf("%s/%s has already been transferred\n",
                                        Fspath::toDebugString(a.fspathTo),
                                        Path::toString(a.realPathTo));
    Putil::showProgress(a.id, Props::length(a.desc) + ressLengthOf(a.ress), "alr");
    setFileinfo(a.fspathTo, a.pathTo, a.realPathTo, a.update, a.desc);
    Xferhint::insertEntry(a.fspathTo, Path::makeGlobal(a.pathTo), a.fp);
    noteWritten(a.fspathTo, a.realPathTo);
    co_return DONE{TransferSucceeded{tempInfo}, text};
  }
  Fileinfo::t ti = tempInfo;
  std::function<Lwt::thread<transferFileReply>()> f =
      [connFrom, a, ti]() -> Lwt::thread<transferFileReply> {
    bool wroteTemp = false;
    auto shortcut = tryCopyMovedFile(a.fspathTo, a.pathTo, a.realPathTo, a.update, a.desc, a.fp,
                                     a.ress, a.id, wroteTemp);
    if (shortcut) {
      Xferhint::insertEntry(a.fspathTo, Path::makeGlobal(a.pathTo), a.fp);
      noteWritten(a.fspathTo, a.realPathTo);
      co_return DONE{TransferSucceeded{shortcut->first}, shortcut->second};
    }
    if (shouldUseExternalCopyprog(a.update, a.desc))
      co_return EXTERNAL{prepareExternalTransfer(a.fspathTo, a.pathTo)};
    auto th = reallyTransferFile(connFrom, a, ti, !wroteTemp && ti.kind == Fileinfo::typ::ABSENT);
    transferStatus status = co_await th;
    Xferhint::insertEntry(a.fspathTo, Path::makeGlobal(a.pathTo), a.fp);
    noteWritten(a.fspathTo, a.realPathTo);
    co_return DONE{status, std::nullopt};
  };
  auto th = registerFileTransfer<transferFileReply>(a.pathTo, a.fp, std::move(f));
  co_return co_await th;
}

// A system failure of a transfer is the item's, never the run's.
Lwt::thread<transferFileReply> transferFileLocal(Remote::connection connFrom,
                                                 transferFileArgs a) {
  std::exception_ptr failed;
  try {
    auto th = transferFileLocalUnconverted(std::move(connFrom), std::move(a));
    co_return co_await th;
  } catch (...) {
    failed = std::current_exception();
  }
  Util::convertUnixErrorsToTransient("transferring file contents",
                                     [&] { std::rethrow_exception(failed); });
  throw Util::Transient("transferring file contents");  // not reached
}

// ---- The external copy program: the destination's side ------------------------------------

// The file the program wrote, checked and finished like one the protocol
// brought. Its exit status says nothing: only the file counts.
Lwt::thread<transferStatus> finishExternalTransferUnconverted(Remote::connection connFrom,
                                                              transferFileArgs a) {
  Fileinfo::t info = Fileinfo::get(false, a.fspathTo, a.pathTo);
  if (info.kind != Fileinfo::typ::FILE || Props::length(info.props) != Props::length(a.desc))
    throw Util::Transient(Pprintf::sprintf(
        "External copy program did not create target file (or bad length): %s",
        Path::toString(a.pathTo)));
  auto th = transferResourceForkAndSetFileinfo(connFrom, a);
  transferStatus status = co_await th;
  Xferhint::insertEntry(a.fspathTo, Path::makeGlobal(a.pathTo), a.fp);
  noteWritten(a.fspathTo, a.realPathTo);
  co_return status;
}

Lwt::thread<transferStatus> finishExternalTransferLocal(Remote::connection connFrom,
                                                        transferFileArgs a) {
  std::exception_ptr failed;
  try {
    auto th = finishExternalTransferUnconverted(std::move(connFrom), std::move(a));
    co_return co_await th;
  } catch (...) {
    failed = std::current_exception();
  }
  Util::convertUnixErrorsToTransient("finishing an external copy",
                                     [&] { std::rethrow_exception(failed); });
  throw Util::Transient("finishing an external copy");  // not reached
}

// ---- The external copy program: the client's side ------------------------------------------

// The first remote root the user named, as parsed: what the program must
// reach. None when the roots were installed without naming one.
std::optional<Clroot::clroot> firstRemoteRoot() {
  for (const std::string& r : Prefs::read(Globals::root())) {
    Clroot::clroot c = Clroot::parseRoot(r);
    if (!std::holds_alternative<Clroot::ConnectLocal>(c)) return c;
  }
  return std::nullopt;
}

bool quotedForRemoteShell() {
  switch (Prefs::read(st().copyquoterem)) {
    case Prefs::boolWithDefault::True:
      return true;
    case Prefs::boolWithDefault::False:
      return false;
    case Prefs::boolWithDefault::Default:
      break;
  }
  // A program that addresses another host as host:path reaches it through
  // a remote shell, which reads the path again: unquoted, a name holding
  // ";" or "$(...)" would be run there. Only the user can say that the
  // program does not (copyquoterem = false).
  return true;
}

bool isRsync(const std::string& prog) {
  return Util::findsubstring("rsync", prog).has_value();
}

// One word of rsync's remote-shell setting, which it splits at blanks and
// whose quotes it honours.
std::string rshWord(const std::string& w, const std::string& rootText) {
  if (!w.empty() && w.find_first_of(" \t'\"") == std::string::npos) return w;
  if (w.find('\'') == std::string::npos) return "'" + w + "'";
  if (w.find('"') == std::string::npos) return "\"" + w + "\"";
  throw Util::Transient(Pprintf::sprintf(
      "Cannot pass the remote shell option %s of root %s to the external copy program", w,
      rootText));
}

// What the program must be told, besides the paths, to reach the host of
// the root the way the connection does: the remote shell, its port and
// its options. rsync takes them from its environment (RSYNC_RSH, which an
// -e option in the user's copyprog still overrides); another program
// cannot be told them, so a root that needs them is refused.
std::vector<std::string> programEnvironment(const std::string& prog, bool extraQuoting) {
  std::vector<std::string> env;
  std::optional<Clroot::clroot> r = firstRemoteRoot();
  const Clroot::ConnectByShell* sh = r ? std::get_if<Clroot::ConnectByShell>(&*r) : nullptr;
  bool posix = !(Util::osType() == Util::OsType::Win32 && !Util::isCygwin());
  if (sh) {
    std::string args = Prefs::read(sh->shell == "rsh" ? Remote::rshargs() : Remote::sshargs());
    std::vector<std::string> words = Util::splitIntoWords(args, ' ');
    std::string rootText = Clroot::clroot2string(*r);
    if (isRsync(prog) && posix) {
      std::string cmd = rshWord(Prefs::read(sh->shell == "rsh" ? Remote::rshcmd()
                                                               : Remote::sshcmd()),
                                rootText);
      if (sh->port) cmd += " -p " + rshWord(*sh->port, rootText);
      for (const std::string& w : words) cmd += " " + rshWord(w, rootText);
      env.push_back("RSYNC_RSH=" + Putil::quotes(cmd));
    } else if (sh->port || !words.empty()) {
      throw Util::Transient(Pprintf::sprintf(
          "The external copy program cannot be given the port and options of the remote "
          "shell of root %s: set copythreshold to -1 to transfer such files over the protocol, "
          "or use rsync as copyprog",
          rootText));
    }
  }
  // rsync from 3.2.4 on escapes a remote path itself; the quotes added
  // above must be the only layer the remote shell reads.
  if (extraQuoting && isRsync(prog) && posix) env.push_back("RSYNC_OLD_ARGS=1");
  return env;
}

}  // namespace

bool shouldUseExternalCopyprog(const Files::copyMode& update, const Props::t& desc) {
  State& s = st();
  std::int64_t threshold = Prefs::read(s.copythreshold);
  std::int64_t length = Props::length(desc);
  return !Prefs::read(s.copyprog).empty() && threshold >= 0 && length >= 1 &&
         length >= threshold * 1000 && !update.isUpdate();
}

bool prepareExternalTransfer(const Fspath::t& fspathTo, const Path::local& pathTo) {
  return Util::convertUnixErrorsToTransient("preparing an external copy", [&] {
    Fileinfo::t info = Fileinfo::get(false, fspathTo, pathTo);
    if (info.kind == Fileinfo::typ::FILE && Props::length(info.props) > 0) {
      Fspath::t f = Fspath::concat(fspathTo, pathTo);
      try {
        Fs::chmod(f, (Fs::lstat(f).perm & 07777) | 0600);
      } catch (const Failure::SystemFailure&) {
        // the program then reports what it cannot write
      }
      return true;
    }
    if (info.kind == Fileinfo::typ::ABSENT) return false;
    debug([&] {
      Util::msg("Removing old temp file %s / %s\n", Fspath::toDebugString(fspathTo),
                Path::toString(pathTo));
    });
    Os::delete_(fspathTo, pathTo);
    return false;
  });
}

std::string formatConnectionInfo(const Common::root& root) {
  const Common::RemoteHost* h = std::get_if<Common::RemoteHost>(&root.host);
  if (!h) return "";
  std::optional<Clroot::clroot> r = firstRemoteRoot();
  if (r)
    if (const auto* sh = std::get_if<Clroot::ConnectByShell>(&*r))
      return (sh->user ? *sh->user + "@" : std::string()) + sh->host + ":";
  return h->name + ":";
}

std::string addquotes(const Common::root& root, const std::string& text) {
  if (std::holds_alternative<Common::LocalHost>(root.host) || !quotedForRemoteShell())
    return text;
  // The remote host's shell reads it, whatever this host's interpreter is.
  return Putil::quotesPosix(text);
}

std::string externalCopyCommand(const Common::root& rootFrom, const Path::local& pathFrom,
                                const Common::root& rootTo, const Fspath::t& fspathTo,
                                const Path::local& pathTo, bool resume) {
  State& s = st();
  std::string prog = Prefs::read(resume ? s.copyprogrest : s.copyprog);
  std::string source =
      formatConnectionInfo(rootFrom) +
      addquotes(rootFrom, Fspath::toString(Fspath::concat(rootFrom.fspath, pathFrom)));
  std::string target = formatConnectionInfo(rootTo) +
                       addquotes(rootTo, Fspath::toString(Fspath::concat(fspathTo, pathTo)));
  std::string cmd = prog + " " + Putil::quotes(source) + " " + Putil::quotes(target);
  bool remote = !std::holds_alternative<Common::LocalHost>(rootFrom.host) ||
                !std::holds_alternative<Common::LocalHost>(rootTo.host);
  if (!remote) return cmd;
  std::string env;
  for (const std::string& e : programEnvironment(prog, quotedForRemoteShell()))
    env += e + " ";
  return env + cmd;
}

namespace {

Lwt::thread<transferStatus> transferFileUsingExternalCopyprog(
    Common::root rootFrom, Path::local pathFrom, Common::root rootTo, Fspath::t fspathTo,
    Path::local pathTo, Path::local realPathTo, Files::copyMode update, Props::t desc,
    Os::fullfingerprint fp, Osx::ressStamp ress, Putil::ItemId::t id, bool resume) {
  Putil::showProgress(id, 0, "ext");
  std::string command =
      externalCopyCommand(rootFrom, pathFrom, rootTo, fspathTo, pathTo, resume);
  Trace::log(command + "\n");
  State& s = st();
  // A size below 1 would admit no program at all and hold the item forever.
  Lwt_util::resize_region(s.copyprogRegion, std::max(1, Prefs::read(s.copymax)));
  std::function<Lwt::thread<std::pair<System::ProcessStatus, std::string>>()> run =
      [command]() { return External::runExternalProgram(command); };
  std::pair<System::ProcessStatus, std::string> result;
  std::exception_ptr failed;
  try {
    auto th = Lwt_util::run_in_region(s.copyprogRegion, 1, run);
    result = co_await th;
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed)
    Util::convertUnixErrorsToTransient("running the external copy program",
                                       [&] { std::rethrow_exception(failed); });
  std::string out = Util::trimWhitespace(result.second);
  debug([&] {
    Util::msg("transferFileUsingExternalCopyprog %s: returned...\n%s%s", Path::toString(pathFrom),
              out, out.empty() ? "" : "\n");
  });
  Putil::showProgress(id, Props::length(desc), "ext");
  transferFileArgs args{rootFrom.fspath, pathFrom, fspathTo, pathTo, realPathTo,
                        update,          desc,     fp,       ress,   id};
  auto fth = (*s.finishExternalCmd)(rootTo, rootFrom, std::move(args));
  co_return co_await fth;
}

// ---- One fork over the protocol: the source's side -----------------------------------------

// A peer names the file to read: a server reads only under the roots its
// client set up on it, a client only under its own local roots. An honest
// peer names the root it was given, so anything else ends the connection.
void checkSourceRoot(const Remote::connection& c, const Fspath::t& fspathFrom) {
  if (Remote::servesRoot(c, fspathFrom)) return;
  if (st().sourceDirs.count(Fspath::toString(fspathFrom)) > 0) return;
  try {
    for (const Common::root& r : Globals::rootsList())
      if (std::holds_alternative<Common::LocalHost>(r.host) && r.fspath == fspathFrom) return;
  } catch (const Util::Fatal&) {
  }
  throw Remote::ProtocolError("Protocol error: the peer asked to read under the path " +
                              System_generic::escaped(fspathFrom.str()) +
                              ", which is not a root of this synchronization");
}

// A peer's transfer writes only into a root this host serves it or a
// working directory this host set up for a copy below one (the two differ
// where a link is followed); the paths in it are checked names already.
void checkDestinationDir(const Remote::connection& c, const Fspath::t& dir) {
  if (Remote::servesRoot(c, dir)) return;
  checkWorkingDir(dir);
}

void checkDestination(const Remote::connection& c, const transferFileArgs& a) {
  checkDestinationDir(c, a.fspathTo);
}

Lwt::thread<void> compress(Remote::connection conn, compressArgs a) {
  checkSourceRoot(conn, a.fspathFrom);
  if (a.sigs) Transfer::Rsync::checkSignatures(*a.sigs);
  // The length sent is the whole fork's: it bounds what is read from the
  // start of the transfer (the kept prefix excluded), nothing more.
  std::int64_t limit = std::max<std::int64_t>(0, a.srcLength.value - appendOffset(a.k));
  auto sigs = a.sigs ? std::make_shared<const Transfer::Rsync::blockSignatures>(std::move(*a.sigs))
                     : nullptr;
  int fileId = a.fileId;
  Putil::ItemId::t id = a.id;
  kind k = a.k;
  Fspath::t fspathFrom = a.fspathFrom;
  Path::local pathFrom = a.pathFrom;
  using Send = Remote::streamCmd<transferChunk, chunkMarshal>::send;
  std::function<Lwt::thread<void>(Send)> body = [=](Send send) -> Lwt::thread<void> {
    if (!isRess(k)) Abort::check(id);
    std::shared_ptr<Channel::In> in = Util::convertUnixErrorsToTransient(
        "transferring file contents",
        [&]() -> std::shared_ptr<Channel::In> { return openFileIn(fspathFrom, pathFrom, k); });
    Transfer::transmitFn transmit = [send, fileId](Transfer::transferInstruction ti) {
      return send(transferChunk{fileId, std::move(ti)});
    };
    // The test build can hold the run once more than a resumable prefix of
    // the file has gone (PARIVO_TEST_PAUSE=sendResumable), for a kill to
    // land in the middle of its stream.
    auto sent = std::make_shared<Filesize>(0);
    Transfer::progressFn progress = [id, sent](Filesize n) {
      Putil::showProgress(id, n, "r");
      *sent += n;
      if (*sent > 2 * Os::kMinResumableLength) Update::pausePoint("sendResumable");
    };
    std::exception_ptr failed;
    try {
      showPrefixProgress(id, k);
      if (sigs) {
        auto th = Transfer::Rsync::rsyncCompress(sigs, in, limit, progress, transmit);
        co_await th;
      } else {
        auto th = Transfer::send(in, limit, progress, transmit);
        co_await th;
      }
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      try {
        in->close();
      } catch (...) {
      }
      std::exception_ptr conv;
      try {
        Util::convertUnixErrorsToTransient("transferring file contents",
                                           [&] { std::rethrow_exception(failed); });
      } catch (...) {
        conv = std::current_exception();
      }
      std::rethrow_exception(conv);
    }
    Util::convertUnixErrorsToTransient("transferring file contents", [&] { in->close(); });
  };
  auto th = (*st().chunkCmd)(conn, body);
  co_await th;
}

void processTransferInstruction(Remote::connection, transferChunk c) {
  Util::convertUnixErrorsToTransient("processing a transfer instruction", [&] {
    auto& m = st().decompressors;
    auto it = m.find(c.fileId);
    if (it == m.end())
      throw Util::Transient("Received contents of an unknown transfer (" +
                            std::to_string(c.fileId) + ")");
    decoder d = it->second;  // the decoder may end its own transfer
    d(c.ti);
  });
}

// ---- The client's side of a remote transfer ---------------------------------------------------

Lwt::thread<transferStatus> transferFile(Common::root rootFrom, Path::local pathFrom,
                                         Common::root rootTo, Fspath::t fspathTo,
                                         Path::local pathTo, Path::local realPathTo,
                                         Files::copyMode update, Props::t desc,
                                         Os::fullfingerprint fp, Osx::ressStamp ress,
                                         Putil::ItemId::t id) {
  std::int64_t total = Props::length(desc) + ressLengthOf(ress);
  std::function<Lwt::thread<transferStatus>()> step = [=]() -> Lwt::thread<transferStatus> {
    Abort::check(id);
    transferFileArgs args{rootFrom.fspath, pathFrom, fspathTo, pathTo, realPathTo,
                          update,          desc,     fp,       ress,   id};
    auto th = (*st().transferFileCmd)(rootTo, rootFrom, std::move(args));
    transferFileReply reply = co_await th;
    if (const EXTERNAL* e = std::get_if<EXTERNAL>(&reply)) {
      auto xth = transferFileUsingExternalCopyprog(rootFrom, pathFrom, rootTo, fspathTo, pathTo,
                                                   realPathTo, update, desc, fp, ress, id,
                                                   e->resume);
      co_return co_await xth;
    }
    DONE d = std::get<DONE>(std::move(reply));
    if (d.log) {
      if (!std::holds_alternative<Common::LocalHost>(rootTo.host))
        Putil::showProgress(id, total, "rem");
      Trace::log(*d.log);
    }
    co_return d.status;
  };
  if (Prefs::read(Remote::stream())) {
    auto th = step();
    co_return co_await th;
  }
  long weight =
      bufferSize(std::max<std::int64_t>(Props::length(desc), ressLengthOf(ress)));
  auto th = Lwt_util::run_in_region(st().transferRegion, weight, step);
  co_return co_await th;
}

// ---- Durability ------------------------------------------------------------------------------

void flushNoted() {
  State& s = st();
  auto pending = std::move(s.unflushed);
  s.unflushed.clear();
  for (const auto& [dir, path] : pending) {
    Fspath::t f = Fspath::concat(dir, path);
    if (!Fs::file_exists(f)) continue;  // its item failed and installed nothing
    System_impl::dispatcher().select(&System::FullOps::fsync, Fspath::toSysPath(f));
  }
}

}  // namespace

// ---- Exported --------------------------------------------------------------------------------

Lwt::thread<Fileinfo::t> file(Common::root rootFrom, Path::local pathFrom, Common::root rootTo,
                              Fspath::t fspathTo, Path::local pathTo, Path::local realPathTo,
                              Files::copyMode update, Props::t desc, Os::fullfingerprint fp,
                              std::optional<Fileinfo::fileStamp> stamp, Osx::ressStamp ress,
                              Putil::ItemId::t id, destinationCheck checkDestination) {
  Os::testPoint("copyFile");
  debug([&] {
    Util::msg("copyRegFile(%s,%s) -> (%s,%s,%s,%s,%s)\n", Common::root2string(rootFrom),
              Path::toString(pathFrom), Common::root2string(rootTo), Path::toString(realPathTo),
              Fspath::toDebugString(fspathTo), Path::toString(pathTo), Props::toString(desc));
  });
  Trace::timer timer = Trace::startTimer("Transmitting file");
  bool bothLocal = std::holds_alternative<Common::LocalHost>(rootFrom.host) &&
                   std::holds_alternative<Common::LocalHost>(rootTo.host);
  transferStatus status;
  if (bothLocal) {
    Fileinfo::t seen = localFile(rootFrom.fspath, pathFrom, fspathTo, pathTo, realPathTo, update,
                                 desc, ressLengthOf(ress), id);
    auto th = paranoidCheck(fspathTo, pathTo, fp, std::move(seen));
    status = co_await th;
  } else {
    auto th = transferFile(rootFrom, pathFrom, rootTo, fspathTo, pathTo, realPathTo, update, desc,
                           fp, ress, id);
    status = co_await th;
  }
  Trace::showTimer(timer);
  if (auto* ok = std::get_if<TransferSucceeded>(&status)) {
    auto th = checkForChangesToSource(rootFrom, pathFrom, desc, fp, stamp, ress, std::nullopt,
                                      false);
    co_await th;
    co_return ok->info;
  }
  if (auto* pseudo = std::get_if<TransferNeedsSourceCheck>(&status)) {
    debug([&] {
      Util::msg("Archive data for %s is a pseudo-fingerprint: double-checking...\n",
                Path::toString(realPathTo));
    });
    auto th = checkForChangesToSource(rootFrom, pathFrom, desc, fp, stamp, ress, pseudo->fp, false);
    co_await th;
    co_return pseudo->info;
  }
  std::string reason = std::get<TransferMismatch>(status).reason;
  // A delta is rebuilt from the old destination file: one changed meanwhile
  // yields a wrong copy, and the cause to name is the user's edit (which
  // stays, for the next run to show as a conflict), not the transfer.
  if (checkDestination) {
    auto dest = checkDestination();
    co_await dest;
  }
  auto th = checkForChangesToSource(rootFrom, pathFrom, desc, fp, stamp, ress, std::nullopt, true);
  co_await th;
  auto sth = (*st().saveTempCmd)(rootTo, saveTempArgs{fspathTo, pathTo, realPathTo, reason});
  co_await sth;
  // "saveTempFile" always fails; should a peer answer otherwise, the file
  // is still not the one expected.
  throw Util::Transient("The file " + Path::toString(pathTo) + " was incorrectly transferred");
}

Fileinfo::t localFile(const Fspath::t& fspathFrom, const Path::local& pathFrom,
                      const Fspath::t& fspathTo, const Path::local& pathTo,
                      const Path::local& realPathTo, const Files::copyMode& update,
                      const Props::t& desc, std::int64_t ressLength,
                      std::optional<Putil::ItemId::t> idOpt) {
  return Util::convertUnixErrorsToTransient("copying locally", [&] {
    debug([&] {
      Util::msg("Copy.localFile %s / %s to %s / %s\n", Fspath::toDebugString(fspathFrom),
                Path::toString(pathFrom), Fspath::toDebugString(fspathTo), Path::toString(pathTo));
    });
    // An old temporary file of that name is removed as the data fork is
    // created.
    copyContents(fspathFrom, pathFrom, fspathTo, pathTo, DATA{}, Props::length(desc), idOpt);
    if (ressLength > 0)
      copyContents(fspathFrom, pathFrom, fspathTo, pathTo, RESS{}, ressLength, idOpt);
    Fileinfo::t seen = setFileinfo(fspathTo, pathTo, realPathTo, update, desc);
    noteWritten(fspathTo, realPathTo);
    return seen;
  });
}

namespace {
void copyPath(const Fspath::t& fspathFrom, const Path::local& pathFrom, const Fspath::t& fspathTo,
              const Path::local& pathTo) {
  Fileinfo::t info = Fileinfo::get(true, fspathFrom, pathFrom);
  switch (info.kind) {
    case Fileinfo::typ::FILE:
      debug([&] {
        Util::msg("  Copying file %s / %s to %s / %s\n", Fspath::toDebugString(fspathFrom),
                  Path::toString(pathFrom), Fspath::toDebugString(fspathTo),
                  Path::toString(pathTo));
      });
      localFile(fspathFrom, pathFrom, fspathTo, pathTo, pathTo, Files::copyMode::copy(),
                info.props, Osx::ressLength(info.osxInfo.ressInfo), std::nullopt);
      break;
    case Fileinfo::typ::SYMLINK:
      debug([&] {
        Util::msg("  Copying link %s / %s to %s / %s\n", Fspath::toDebugString(fspathFrom),
                  Path::toString(pathFrom), Fspath::toDebugString(fspathTo),
                  Path::toString(pathTo));
      });
      Os::symlink(fspathTo, pathTo, Os::readLink(fspathFrom, pathFrom));
      break;
    case Fileinfo::typ::DIRECTORY:
      debug([&] {
        Util::msg("  Copying directory %s / %s to %s / %s\n", Fspath::toDebugString(fspathFrom),
                  Path::toString(pathFrom), Fspath::toDebugString(fspathTo),
                  Path::toString(pathTo));
      });
      Os::createDir(fspathTo, pathTo, info.props);
      for (const Name::t& n : Os::childrenOf(fspathFrom, pathFrom)) {
        Lwt_unix::checkInterrupt();
        copyPath(fspathFrom, Path::child(pathFrom, n), fspathTo, Path::child(pathTo, n));
      }
      break;
    case Fileinfo::typ::ABSENT:
      // Deleted by someone else while the tree was copied: nothing to copy.
      break;
  }
}
}  // namespace

void recursively(const Fspath::t& fspathFrom, const Path::local& pathFrom,
                 const Fspath::t& fspathTo, const Path::local& pathTo) {
  debug([&] {
    Util::msg("  Copying recursively %s / %s\n", Fspath::toDebugString(fspathFrom),
              Path::toString(pathFrom));
  });
  copyPath(fspathFrom, pathFrom, fspathTo, pathTo);
  debug([&] {
    Util::msg("  Finished copying %s / %s\n", Fspath::toDebugString(fspathFrom),
              Path::toString(pathFrom));
  });
}

std::pair<Fileinfo::t, bool> fileIsTransferred(const Fspath::t& fspath, const Path::local& path,
                                               const Props::t& desc, const Os::fullfingerprint& fp,
                                               const Osx::ressStamp& ress) {
  return Util::convertUnixErrorsToTransient("checking the temporary file", [&] {
    Fileinfo::t info = Fileinfo::get(false, fspath, path);
    bool complete = info.kind == Fileinfo::typ::FILE &&
                    Props::length(info.props) == Props::length(desc) &&
                    Osx::ressLength(info.osxInfo.ressInfo) == ressLengthOf(ress) &&
                    Os::fullfingerprintEqual(Os::fingerprint(fspath, path, info), fp);
    return std::pair{info, complete};
  });
}

std::vector<Fingerprint::t> fingerprintPrefix(const Fspath::t& fspath, const Path::local& path,
                                              std::int64_t offset, std::int64_t length,
                                              std::vector<Fingerprint::t> acc) {
  Fspath::t f = Fspath::concat(fspath, path);
  while (length > 0) {
    std::int64_t chunk = std::min(length, kPrefixChunkLength);
    acc.insert(acc.begin(), Fingerprint::subfile(f, offset, chunk));
    offset += chunk;
    length -= chunk;
  }
  return acc;
}

Lwt::thread<std::optional<std::int64_t>> validFilePrefix(Remote::connection connFrom,
                                                         Fspath::t fspathFrom, Path::local pathFrom,
                                                         Fspath::t fspathTo, Path::local pathTo,
                                                         Fileinfo::t info, Props::t desc) {
  std::int64_t n = Props::length(info.props);
  if (info.kind != Fileinfo::typ::FILE || n < kMinPrefixLength || n >= Props::length(desc))
    co_return std::nullopt;
  std::optional<std::vector<Fingerprint::t>> theirs;
  try {
    auto th = (*st().fingerprintSubfileCmd)(connFrom, fingerprintSubfileArgs{fspathFrom, pathFrom, n});
    theirs = co_await th;
  } catch (const Util::Transient&) {
  } catch (const Failure::SystemFailure&) {
  }
  // The source's side failing (gone, shorter, refused) only means starting
  // over; a lost connection still fails the transfer.
  if (!theirs) co_return std::nullopt;
  std::vector<Fingerprint::t> ours = Util::convertUnixErrorsToTransient(
      "reading the partial file", [&] { return fingerprintPrefix(fspathTo, pathTo, 0, n, {}); });
  if (ours.size() != theirs->size()) co_return std::nullopt;
  for (std::size_t i = 0; i < ours.size(); i++)
    if (!Fingerprint::equal(ours[i], (*theirs)[i])) co_return std::nullopt;
  co_return n;
}

Lwt::thread<transferStatus> paranoidCheck(Fspath::t fspathTo, Path::local pathTo,
                                          Os::fullfingerprint fp, std::optional<Fileinfo::t> seen) {
  auto [info, fp2] = Util::convertUnixErrorsToTransient("checking the transferred file", [&] {
    Fileinfo::t i = seen ? std::move(*seen) : Fileinfo::get(false, fspathTo, pathTo);
    return std::pair{i, Os::fingerprint(fspathTo, pathTo, i)};
  });
  if (Os::isPseudoFingerprint(fp)) co_return TransferNeedsSourceCheck{info, fp2};
  if (!Os::fullfingerprintEqual(fp, fp2))
    co_return TransferMismatch{Os::reasonForFingerprintMismatch(fp, fp2)};
  co_return TransferSucceeded{info};
}

Lwt::thread<void> checkForChangesToSource(Common::root root, Path::local pathFrom,
                                          Props::t recordedDesc, Os::fullfingerprint recordedFp,
                                          std::optional<Fileinfo::fileStamp> recordedStamp,
                                          Osx::ressStamp recordedRess,
                                          std::optional<Os::fullfingerprint> newFp, bool paranoid) {
  auto th = (*st().checkSourceCmd)(
      root, checkSourceArgs{std::move(pathFrom), std::move(recordedDesc), std::move(recordedFp),
                            std::move(recordedStamp), std::move(recordedRess), std::move(newFp),
                            paranoid});
  co_await th;
}

namespace {
void checkSource(const Fspath::t& fspathFrom, const Path::local& pathFrom,
                 const Props::t& recordedDesc, const Os::fullfingerprint& recordedFp,
                 const std::optional<Fileinfo::fileStamp>& recordedStamp,
                 const Osx::ressStamp& recordedRess,
                 const std::optional<Os::fullfingerprint>& newFp, bool paranoid) {
  // The texts are made only for a failure: this check runs for every file.
  auto full = [&] { return fullPath(fspathFrom, pathFrom); };
  Fileinfo::t info = Fileinfo::get(true, fspathFrom, pathFrom);
  auto fingerprintNow = [&] { return Os::fingerprint(fspathFrom, pathFrom, info); };
  if (newFp) {
    if (!Os::fullfingerprintEqual(fingerprintNow(), *newFp))
      throw Util::Transient(Pprintf::sprintf(
          "Current source file %s\n not same as transferred file.  Transfer aborted.", full()));
    return;
  }
  bool clearlyChanged = info.kind != Fileinfo::typ::FILE ||
                        Props::length(info.props) != Props::length(recordedDesc) ||
                        Osx::ressLength(info.osxInfo.ressInfo) != ressLengthOf(recordedRess);
  bool dataClearlyUnchanged = false;
  if (!clearlyChanged && recordedStamp && Props::same_time(info.props, recordedDesc) &&
      !Fpcache::excelFile(pathFrom)) {
    if (const auto* i = std::get_if<Fileinfo::InodeStamp>(&*recordedStamp))
      dataClearlyUnchanged = i->inode == info.inode;
    else
      dataClearlyUnchanged = true;
  }
  bool ressClearlyUnchanged =
      !clearlyChanged &&
      Fpcache::ressClearlyUnchanged(true, info, recordedRess, dataClearlyUnchanged);
  auto changed = [&] {
    return Util::Transient(Pprintf::sprintf(
        "The source file %s\nhas been modified during synchronization.  Transfer aborted.",
        full()));
  };
  if (dataClearlyUnchanged && ressClearlyUnchanged) {
    if (paranoid && !Os::isPseudoFingerprint(recordedFp) &&
        !Os::fullfingerprintEqual(fingerprintNow(), recordedFp)) {
      if (st().markPossiblyUpdated) st().markPossiblyUpdated(fspathFrom, pathFrom);
      throw Util::Transient(Pprintf::sprintf(
          "The source file %s\nhas been modified but the fast update detection mechanism\n"
          "failed to detect it.  Try running once with the fastcheck\noption set to 'no'.",
          full()));
    }
    return;
  }
  if (clearlyChanged) throw changed();
  if (!Os::fullfingerprintEqual(fingerprintNow(), recordedFp)) throw changed();
}
}  // namespace

void checkForChangesToSourceLocal(const Fspath::t& fspathFrom, const Path::local& pathFrom,
                                  const Props::t& recordedDesc,
                                  const Os::fullfingerprint& recordedFp,
                                  const std::optional<Fileinfo::fileStamp>& recordedStamp,
                                  const Osx::ressStamp& recordedRess,
                                  const std::optional<Os::fullfingerprint>& newFp,
                                  bool paranoid) {
  Util::convertUnixErrorsToTransient("checking the source file", [&] {
    checkSource(fspathFrom, pathFrom, recordedDesc, recordedFp, recordedStamp, recordedRess,
                newFp, paranoid);
  });
}

void saveTempFileLocal(const Fspath::t& workingDir, const Path::local& tempPath,
                       const Path::local& finalPath, const std::string& reason) {
  Path::local name = Path::isEmpty(finalPath) ? Path::forceLocal(Path::fromString("bad"))
                                              : Path::addSuffixToFinalName(finalPath, "-bad");
  Path::local target = Util::convertUnixErrorsToTransient("saving the temporary file", [&] {
    Path::local t = Os::tempPath(workingDir, name, true);
    Os::rename("save temp", workingDir, tempPath, workingDir, t);
    return t;
  });
  throw Util::Transient(Pprintf::sprintf(
      "The file %s was incorrectly transferred  (fingerprint mismatch in %s) -- temp file saved "
      "as %s",
      Path::toString(tempPath), reason,
      Fspath::toDebugString(Fspath::concat(workingDir, target))));
}

void setMarkPossiblyUpdated(markPossiblyUpdatedFn f) {
  st().markPossiblyUpdated = std::move(f);
}

Lwt::thread<void> makeDurable(std::vector<Common::root> roots) {
  std::vector<Lwt::thread<void>> ths;
  for (const Common::root& r : roots) ths.push_back((*st().makeDurableCmd)(r, true));
  auto th = Lwt_util::join(std::move(ths));
  co_await th;
}

void makeDurableLocal(const Fspath::t& root) {
  Util::convertUnixErrorsToFatal("making propagated files durable", [&] {
    if (Filecopy::canSyncFileSystem()) {
      // One flush of each file system written to covers every file written
      // there and every rename that installed one: the root's, and any
      // other a working directory lies on.
      State& s = st();
      std::unordered_set<std::string> dirs = std::move(s.unflushedDirs);
      s.unflushedDirs.clear();
      std::unordered_set<std::uint64_t> flushed;
      // A root still to be made (the commit of a first run comes before
      // propagation creates it) holds nothing of this run.
      std::optional<System::Stats> rootStats;
      try {
        rootStats = Fs::stat(root);
      } catch (const Failure::SyscallError& e) {
        Failure::ErrorKind k = e.error().kind;
        if (k != Failure::ErrorKind::Enoent && k != Failure::ErrorKind::Enotdir) throw;
      }
      if (rootStats) {
        flushed.insert(rootStats->dev);
        Filecopy::syncFileSystem(Fspath::toSysPath(root));
      }
      for (const std::string& d : dirs) {
        Fspath::t f = Fspath::localString2fspath(d);
        System::Stats st;
        try {
          st = Fs::stat(f);
        } catch (const Failure::SyscallError&) {
          continue;  // gone since: nothing of it to keep
        }
        if (flushed.insert(st.dev).second) Filecopy::syncFileSystem(Fspath::toSysPath(f));
      }
    } else {
      flushNoted();
    }
  });
}

const Prefs::pref<bool>& rsync() {
  return st().rsync;
}
Lwt_util::region& transferRegion() {
  return st().transferRegion;
}
Lwt_util::region& rsyncRegion() {
  return st().rsyncRegion;
}
Lwt_util::region& copyprogRegion() {
  return st().copyprogRegion;
}

void grantWorkingDir(const Fspath::t& w) {
  st().workingDirs.insert(Fspath::toString(w));
}

SourceDirGrant::SourceDirGrant(Fspath::t dir) : dir_(std::move(dir)) {
  st().sourceDirs.insert(Fspath::toString(dir_));
}

SourceDirGrant::~SourceDirGrant() {
  auto& dirs = st().sourceDirs;
  auto it = dirs.find(Fspath::toString(dir_));
  if (it != dirs.end()) dirs.erase(it);
}

void checkWorkingDir(const Fspath::t& w) {
  // Only a peer names a directory that this host did not hand out (this
  // host's own steps write where it set up), and an honest one never does:
  // as for a bad source, the connection ends.
  if (!st().workingDirs.count(Fspath::toString(w)))
    throw Remote::ProtocolError("Protocol error: the peer asked to write under the path " +
                                System_generic::escaped(w.str()) +
                                ", which is not a place where this host was asked to copy a path");
}

long bufferSize(std::int64_t n) {
  std::int64_t k = n <= 0 ? 0 : (n - 1) / 1024 + 1;
  return 8 + static_cast<long>(k < 64 ? k : 64);
}

void init() {
  State& s = st();
  if (s.rsync) return;
  s.transfersInProgress.reserve(17);
  // A place granted for one client's copy is not the next client's.
  Remote::atSessionEnd([] { st().workingDirs.clear(); });
  s.rsync = Prefs::createBool(
      {.name = "rsync",
       .dflt = true,
       .doc = "!activate the rsync transfer mode",
       .fulldoc = "Parivo sends only the differences when it updates a large file whose old "
                  "version the other replica has. Setting this flag to false makes every "
                  "transfer a whole-file transfer. There is normally no reason to do so, but "
                  "it is a remedy for repeated failures of the difference transfer of some "
                  "file."});
  s.transferFileCmd = Remote::registerRootCmdWithConnection<transferFileArgs, transferFileReply>(
      "transferFile", transferFileLocal, checkDestination);
  s.copyprog = Prefs::createString(
      {.name = "copyprog",
       .dflt = "rsync --partial --inplace --compress",
       .doc = "!external program for copying large files",
       .fulldoc = "A command line naming a program that copies large files efficiently, "
                  "writing the file in place, followed by its options; the source and the "
                  "destination, each a path preceded for the remote side by the host and a "
                  "colon, are added at its end. The default runs rsync with suitable options. "
                  "It is used only for new files of at least copythreshold kilobytes."});
  s.copyprogrest = Prefs::createString(
      {.name = "copyprogrest",
       .dflt = "rsync --partial --append-verify --compress",
       .doc = "!variant of copyprog for resuming partial transfers",
       .fulldoc = "The command line used in place of copyprog when a partially transferred "
                  "file is to be continued: typically copyprog with one more option telling "
                  "the program to append to what is already there."});
  s.copythreshold = Prefs::createInt(
      {.name = "copythreshold",
       .dflt = -1,
       .doc = "!use copyprog on files bigger than this (if >=0, in Kb)",
       .fulldoc = "New files of at least this many kilobytes (units of 1000 bytes) are copied "
                  "by the external program copyprog instead of the built-in transfer. 0 sends "
                  "every new non-empty file through it; a negative value, -1 by default, never "
                  "uses it."});
  s.copyquoterem = Prefs::createBoolWithDefault(
      {.name = "copyquoterem",
       .doc = "!add quotes to remote file name for copyprog (true/false/default)",
       .fulldoc = "When true, the remote path given to copyprog gets one more layer of quotes, "
                  "for the remote shell through which a program such as rsync passes it. "
                  "Default adds it too: a name holding characters special to a shell must "
                  "never be run as a command on the remote host. Set it to false only for a "
                  "program that does not pass the path through a shell."});
  s.copymax = Prefs::createInt(
      {.name = "copymax",
       .dflt = 1,
       .doc = "!maximum number of simultaneous copyprog transfers",
       .fulldoc = "How many instances of the external copy program may run at once; 1 by "
                  "default."});
  s.finishExternalCmd =
      Remote::registerRootCmdWithConnection<transferFileArgs, transferStatus>(
          "finishExternalTransfer", finishExternalTransferLocal, checkDestination);
  // The source side of a transfer: the destination calls it, and either
  // host may be the destination.
  s.compressCmd = Remote::registerServerCmd<compressArgs, void>("compress", compress,
                                                                Remote::callers::Both);
  s.chunkCmd = Remote::registerStreamCmd<transferChunk, chunkMarshal>(
      "processTransferInstruction", processTransferInstruction, Remote::callers::Both);
  s.fingerprintSubfileCmd =
      Remote::registerServerCmd<fingerprintSubfileArgs, std::vector<Fingerprint::t>>(
          "fingerprintSubfile",
          [](Remote::connection c,
             fingerprintSubfileArgs a) -> Lwt::thread<std::vector<Fingerprint::t>> {
            checkSourceRoot(c, a.fspath);
            // The source missing or shorter only ends the resume attempt:
            // a failure of the item, never of the run.
            return Lwt::return_(Util::convertUnixErrorsToTransient("fingerprinting a prefix", [&] {
              return fingerprintPrefix(a.fspath, a.path, 0, a.length.value, {});
            }));
          },
          Remote::callers::Both);
  s.checkSourceCmd = Remote::registerRootCmd<checkSourceArgs, void>(
      "checkForChangesToSource", [](Fspath::t root, checkSourceArgs a) -> Lwt::thread<void> {
        checkForChangesToSourceLocal(root, a.pathFrom, a.desc, a.fp, a.stamp, a.ress, a.newFp,
                                     a.paranoid);
        return Lwt::return_unit();
      });
  s.saveTempCmd = Remote::registerRootCmd<saveTempArgs, void>(
      "saveTempFile",
      [](Fspath::t, saveTempArgs a) -> Lwt::thread<void> {
        saveTempFileLocal(a.workingDir, a.tempPath, a.finalPath, a.reason);
      },
      [](const Remote::connection& c, const std::pair<Fspath::t, saveTempArgs>& a) {
        checkDestinationDir(c, a.second.workingDir);
      });
  s.makeDurableCmd = Remote::registerRootCmd<bool, void>(
      "makeDurable", [](Fspath::t root, bool) -> Lwt::thread<void> {
        makeDurableLocal(root);
        return Lwt::return_unit();
      });
}

}  // namespace Copy
