#include "lock.h"

#include <memory>
#include <utility>
#include <vector>

#include "pbase/pprintf.h"
#include "pbase/util.h"
#include "system/failure.h"
#include "system/hostinfo.h"
#include "system/system.h"

namespace Lock {

namespace {

using System::fspath;

// Scratch names tried after the process id before giving up: leftovers of
// crashed runs take a few, and a directory full of them is not worth a
// search without end.
constexpr int kMaxScratchNames = 10000;
// A lock file is a few bytes; anything longer is not one of ours.
constexpr std::size_t kMaxLockText = 1024;

bool isEexist(const Failure::SyscallError& e) {
  return e.error().kind == Failure::ErrorKind::Eexist;
}

// Removes a file it was given unless told it is kept, so that no failure
// path leaves a half-made lock or scratch file behind.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(fspath p) : p_(std::move(p)) {}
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
  fspath p_;
  bool kept_ = false;
};

// Exclusive creation, with permissions 0600; the owner text is in the file
// before it is closed. False when the file exists.
bool create(const fspath& p, const std::string& text) {
  std::unique_ptr<Channel::Out> out;
  try {
    out = System::ops().open_out_gen(
        {System::ChannelOpenFlag::WrOnly, System::ChannelOpenFlag::Create,
         System::ChannelOpenFlag::Excl, System::ChannelOpenFlag::Binary},
        0600, p);
  } catch (const Failure::SyscallError& e) {
    if (isEexist(e)) return false;
    throw;
  }
  RemoveUnlessKept guard(p);
  out->output(text);
  out->close();
  guard.keep();
  return true;
}

// A scratch file next to the lock, named after the first free number from
// the process id on.
fspath unique(const fspath& path, const std::string& text) {
  std::int64_t n = System::processId();
  for (int i = 0; i < kMaxScratchNames; ++i, ++n) {
    fspath scratch = path + std::to_string(n);
    if (create(scratch, text)) return scratch;
  }
  throw Util::Transient(
      Pprintf::sprintf("Error in Lock.acquire:\nno free scratch file name next to %s", path));
}

bool acquireUnix(const fspath& path, const std::string& text) {
  System::FullOps& ops = System::ops();
  fspath scratch = unique(path, text);
  // The link's own failure says nothing: on some network file systems the
  // link is made although the call reports an error. The count decides.
  try {
    ops.link(scratch, path);
  } catch (const Failure::SyscallError&) {
  }
  bool taken = false;
  try {
    taken = ops.stat(scratch).nlink == 2;
  } catch (const Failure::SyscallError&) {
  }
  // A taker that cannot remove its scratch file fails; it must not go on
  // holding a lock that its caller believes it did not get.
  RemoveUnlessKept lock(path);
  if (!taken) lock.keep();
  ops.unlink(scratch);
  lock.keep();
  return taken;
}

bool printableWord(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

}  // namespace

owner thisProcess() {
  owner o;
  try {
    o.host = System::hostName();
  } catch (const std::exception&) {
    // A lock without its host's name still locks.
  }
  o.pid = System::processId();
  return o;
}

std::string ownerText(const owner& o) {
  return o.host + "\n" + std::to_string(o.pid) + "\n";
}

bool acquire(const fspath& path) {
  std::string text = ownerText(thisProcess());
  return Util::convertUnixErrorsToTransient("Lock.acquire", [&] {
    if (Util::osType() == Util::OsType::Win32) return create(path, text);
    return acquireUnix(path, text);
  });
}

void release(const fspath& path) {
  try {
    System::ops().unlink(path);
  } catch (...) {
  }
}

bool is_locked(const fspath& path) {
  return Util::convertUnixErrorsToTransient("Lock.test",
                                            [&] { return System::ops().file_exists(path); });
}

std::optional<owner> holder(const fspath& path) {
  std::string text;
  try {
    auto in = System::ops().open_in_bin(path);
    text.resize(kMaxLockText + 1);
    std::size_t got = 0;
    while (got < text.size()) {
      std::size_t n = in->input(text.data() + got, text.size() - got);
      if (n == 0) break;
      got += n;
    }
    text.resize(got);
    in->close();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (text.size() > kMaxLockText) return std::nullopt;
  std::size_t nl = text.find('\n');
  if (nl == std::string::npos || text.empty() || text.back() != '\n') return std::nullopt;
  std::string host = text.substr(0, nl);
  std::string pid = text.substr(nl + 1, text.size() - nl - 2);
  if (!printableWord(host) || pid.empty() || pid.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : pid) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return owner{host, n};
}

std::string holderDescription(const fspath& path) {
  std::optional<owner> o = holder(path);
  if (!o) return "";
  return Pprintf::sprintf(" (made by process %s on host %s)", std::to_string(o->pid), o->host);
}

void init() {}

}  // namespace Lock
