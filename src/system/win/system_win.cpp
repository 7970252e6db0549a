// The Unicode Windows system interface.
//
// Safety: every handle this module opens is non-inheritable. A child process
// gets inheritable duplicates of exactly its three standard handles, named
// in the process's handle list, so a remote shell or a diff program never
// holds an archive or a temporary file open (which on Windows makes a later
// rename fail with a sharing violation).
#include "system/win/system_win.h"

#include <shellapi.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "system/digest.h"
#include "system/system_generic.h"
#include "system/win/win_util.h"

namespace System_win {

using System::fspath;
using WinUtil::wstring;

namespace {

// Added when going from Unix seconds to FILETIME, subtracted when coming back.
constexpr std::int64_t kEpochDelta = 11644473600LL;  // seconds from 1601 to 1970
// A FILETIME tick is 100 nanoseconds.
constexpr std::uint64_t kTicksPerSecond = 10000000ULL;

[[noreturn]] void raise(DWORD code, const std::string& fn, const std::string& arg) {
  WinUtil::raise(code, fn, arg);
}
[[noreturn]] void raiseLast(const std::string& fn, const std::string& arg) {
  WinUtil::raiseLast(fn, arg);
}

// System-call failures as I/O failures with the system's text.
template <typename F>
auto sysError(F&& f) -> decltype(f()) {
  // Only SyscallError is translated; other exceptions, such as the IoError of a failed path
  // conversion, pass through unchanged. With an argument the text becomes "path: message", without
  // one just the message.
  try {
    return f();
  } catch (const Failure::SyscallError& e) {
    std::string msg = Failure::errorMessage(e.error());
    throw Failure::IoError(e.arg().empty() ? msg : e.arg() + ": " + msg);
  }
}

bool isSep(char c) {
  return c == '/' || c == '\\';
}

// Blocking rename retries and console state are shared by every instance.
HANDLE conin() {
  // Opened on first use and kept for the life of the process. A failed open leaves the value
  // invalid, so the next call tries again. The lock keeps two threads from both opening it.
  static HANDLE h = INVALID_HANDLE_VALUE;
  static std::mutex m;
  std::lock_guard<std::mutex> l(m);
  if (h == INVALID_HANDLE_VALUE) {
    SECURITY_ATTRIBUTES sa = WinUtil::noInherit();
    HANDLE c = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (c == INVALID_HANDLE_VALUE) raiseLast("init_conin", "");
    h = c;
  }
  return h;
}

// An inheritable duplicate of a handle, for one child process.
HANDLE inheritableCopy(HANDLE h) {
  // On failure the result is null and the last error is left as it was set, so the caller can
  // raise it at once.
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return nullptr;
  return dup;
}

// Plain handles without a destructor: the caller has to wrap both ends with own() before anything
// else can throw, or they leak.
struct Pipe {
  HANDLE read = INVALID_HANDLE_VALUE;
  HANDLE write = INVALID_HANDLE_VALUE;
};

// Both ends non-inheritable; the child's end is duplicated for it.
Pipe makePipe(const char* fn) {
  SECURITY_ATTRIBUTES sa = WinUtil::noInherit();
  Pipe p;
  if (!::CreatePipe(&p.read, &p.write, &sa, 0)) raiseLast(fn, "");
  return p;
}

// A child: its process handle and the program's ends of its pipes. Nothing
// is left behind when it is dropped: the handle is all there is to release.
class WinProcess final : public System::Process {
 public:
  // Takes ownership of the process handle. The channels in, out and err belong to the base class
  // and are filled in by the open_process functions; create_process leaves them unset.
  explicit WinProcess(HANDLE h) : h_(h) {}
  ~WinProcess() override {
    // Dropping the object closes the pipes and the handle but neither waits for the child nor ends
    // it.
    in.reset();
    out.reset();
    err.reset();
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  std::int64_t pid() const override { return h_ == nullptr ? -1 : ::GetProcessId(h_); }
  // A wait of zero milliseconds only polls, so the handle stays usable and wait() still has to be
  // called for the status. After wait() the handle is gone and the answer is true.
  bool hasExited() override {
    if (h_ == nullptr) return true;
    DWORD r = ::WaitForSingleObject(h_, 0);
    if (r == WAIT_FAILED) raiseLast("waitpid", "");
    return r == WAIT_OBJECT_0;
  }
  // Closes the program's pipe ends, then blocks until the child ends. It works once: h_ is cleared
  // before the blocking call, so a second call throws InvalidArgument, even if the first one
  // failed while waiting.
  System::ProcessStatus wait() override {
    if (h_ == nullptr)
      throw Failure::InvalidArgument("close_process: the process was already waited for");
    // Input is closed first and before the wait: a child that reads to end of file would otherwise
    // never finish, and this thread would wait for it forever.
    if (in) {
      try {
        in->close();
      } catch (const Failure::IoError&) {
        // The command may have exited without reading all of its input.
      }
    }
    // With the reading ends gone, a child still writing gets an error instead of blocking on a
    // full pipe. Output that was not read before this point is lost.
    if (out) out->close();
    if (err) err->close();
    // The guard takes the handle over, so the throws below do not leave it in h_ for the
    // destructor.
    WinUtil::HandleGuard g(h_);
    h_ = nullptr;
    if (::WaitForSingleObject(g.get(), INFINITE) == WAIT_FAILED) raiseLast("waitpid", "");
    DWORD code = 0;
    if (!::GetExitCodeProcess(g.get(), &code)) raiseLast("waitpid", "");
    // The exit code is an unsigned 32-bit value: 0xC0000005, an access violation, comes out as the
    // negative number -1073741819.
    return {System::ProcessStatus::Kind::Exited, static_cast<int>(code)};
  }

 private:
  HANDLE h_;
};

// One implementation for two interfaces. enc_ picks how byte strings become UTF-16 and back, and
// extended_ picks whether epath() adds the extended-length prefix. Both are fixed at construction
// and there is no other state, so the operations do not depend on each other through the object.
// Paths and texts go through epath(), path16() or text16() before a wide system call, and names
// coming back go through decode().
class Win final : public System::FullOps {
 public:
  Win(bool extended, Encoding enc) : extended_(extended), enc_(enc) {}

  // ---- Conversions ----------------------------------------------------------

  // A NUL byte would cut the text at the system: refused before any call.
  static void refuseNul(const std::string& s, const char* fn) {
    if (s.find('\0') != std::string::npos)
      throw Failure::SyscallError(Failure::errorOf(Failure::ErrorKind::Einval), fn,
                                  System_generic::fspathToDebugString(s));
  }

  // Reports failure through ok rather than by throwing, so that each caller can word its own
  // message. ok is set on every path and need not be initialised.
  wstring encode(const std::string& s, bool& ok) const {
    wstring w;
    if (enc_ == Encoding::Utf8) {
      ok = WinUtil::toUtf16(s, w);
      return w;
    }
    ok = s.find('\0') == std::string::npos;
    // Empty text is valid and returns here, because the system call answers 0 for a length of
    // zero, which the check below would take for a failure.
    if (!ok || s.empty()) return w;
    // The first call has no buffer and only counts the UTF-16 units; the second fills a string of
    // exactly that size. The length is passed explicitly, so no terminator is counted.
    int n = ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) {
      ok = false;
      return w;
    }
    w.resize(n);
    ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
  }

  // Takes a length instead of relying on a terminator, since callers such as getenv() and getcwd()
  // already have it from the system.
  std::string decode(const wchar_t* w, std::size_t n) const {
    if (enc_ == Encoding::Utf8) return WinUtil::fromUtf16(w, n);
    if (n == 0) return "";
    int k = ::WideCharToMultiByte(CP_ACP, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string s(k > 0 ? k : 0, '\0');
    if (k > 0)
      ::WideCharToMultiByte(CP_ACP, 0, w, static_cast<int>(n), s.data(), k, nullptr, nullptr);
    return s;
  }

  // The path conversion; the failure names the path as the caller gave it.
  wstring epath(const fspath& p, const char* fn) const {
    // Checked before the conversion, so a NUL is reported as an invalid argument and not as a bad
    // encoding.
    refuseNul(p, fn);
    bool ok;
    // The prefix is added while the path is still bytes; extendedPath() leaves relative paths and
    // short forms alone, so these reach the system as given even when extended_ is set.
    wstring w = encode(extended_ ? extendedPath(p) : p, ok);
    if (!ok) throw Failure::IoError("The file path '" + p + "' is not encoded in Unicode.");
    return w;
  }
  // Without the extended-length form.
  wstring path16(const fspath& p, const char* fn) const {
    refuseNul(p, fn);
    bool ok;
    wstring w = encode(p, ok);
    if (!ok) throw Failure::IoError("The file path '" + p + "' is not encoded in Unicode.");
    return w;
  }
  // For text that is not a path: environment names and values, program names and command lines.
  wstring text16(const std::string& s, const char* fn) const {
    refuseNul(s, fn);
    bool ok;
    wstring w = encode(s, ok);
    if (!ok) throw Failure::IoError("The text '" + s + "' is not encoded in Unicode");
    return w;
  }

  // ---- Replica operations ---------------------------------------------------

  void symlink(const fspath& target, const fspath& link) override {
    // The arguments are checked even though the operation is refused anyway, so a NUL gives the
    // same invalid-argument error here as in the other operations.
    refuseNul(target, "symlink");
    refuseNul(link, "symlink");
    raise(ERROR_CALL_NOT_IMPLEMENTED, "symlink", "");
  }
  fspath readlink(const fspath& p) override {
    refuseNul(p, "readlink");
    raise(ERROR_CALL_NOT_IMPLEMENTED, "readlink", "");
  }
  void chown(const fspath& p, std::int64_t, std::int64_t) override {
    refuseNul(p, "chown");
    raise(ERROR_CALL_NOT_IMPLEMENTED, "chown", "");
  }
  void chmod(const fspath& p, int perm) override {
    wstring w = epath(p, "chmod");
    // The present attributes are read first and only the read-only bit is changed, so that hidden,
    // system and archive flags survive.
    DWORD a = ::GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) raiseLast("chmod", p);
    // Only the owner's write bit has a counterpart on Windows: 0644 clears the read-only
    // attribute, 0444 sets it, and the other bits of perm have no effect.
    if (perm & 0200)
      a &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    else
      a |= FILE_ATTRIBUTE_READONLY;
    if (!::SetFileAttributesW(w.c_str(), a)) raiseLast("chmod", p);
  }
  void utimes(const fspath& p, double atime, double mtime) override {
    wstring w = epath(p, "utimes");
    double a = std::trunc(atime), m = std::trunc(mtime);
    FILETIME fa, fm;
    // Two zero times mean the current time. The test follows the truncation, so 0.5 and 0 count as
    // zero too. A single zero is taken as the start of 1970.
    if (a == 0 && m == 0) {
      ::GetSystemTimeAsFileTime(&fa);
      fm = fa;
    } else {
      std::uint64_t ta, tm;
      // Times come from peers and archives: one the system cannot hold is
      // refused, not wrapped.
      if (!ticksOf(a, ta) || !ticksOf(m, tm)) raise(ERROR_INVALID_PARAMETER, "utimes", p);
      // FILETIME holds the 64-bit tick count as two 32-bit halves, the low one first.
      fa = {static_cast<DWORD>(ta), static_cast<DWORD>(ta >> 32)};
      fm = {static_cast<DWORD>(tm), static_cast<DWORD>(tm >> 32)};
    }
    SECURITY_ATTRIBUTES sa = WinUtil::noInherit();
    WinUtil::HandleGuard h(::CreateFileW(w.c_str(), FILE_WRITE_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                         nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) raiseLast("utimes", p);
    // The null pointer leaves the creation time as it is.
    if (!::SetFileTime(h.get(), nullptr, &fa, &fm)) raiseLast("utimes", p);
    // Closed by hand so that a failure is reported; release() comes first so that the guard does
    // not close the handle a second time.
    if (!::CloseHandle(h.release())) raiseLast("utimes", p);
  }
  void unlink(const fspath& p) override {
    if (!::DeleteFileW(epath(p, "unlink").c_str())) raiseLast("unlink", p);
  }
  void rmdir(const fspath& p) override {
    if (!::RemoveDirectoryW(epath(p, "rmdir").c_str())) raiseLast("rmdir", p);
  }
  // The permission argument is ignored: the new directory takes its security from its parent.
  void mkdir(const fspath& p, int) override {
    if (!::CreateDirectoryW(epath(p, "mkdir").c_str(), nullptr)) raiseLast("mkdir", p);
  }
  // Replaces an existing target file. Copying is not allowed as a fallback, so a move to another
  // volume fails instead of turning into a copy that could stop halfway. Brief conflicts are
  // retried by moveWithRetries(), which can block this thread for over a second; the error of the
  // last attempt is raised with the source path.
  void rename(const fspath& a, const fspath& b) override {
    wstring wa = epath(a, "rename"), wb = epath(b, "rename");
    DWORD err = moveWithRetries(
        [&]() -> DWORD {
          return ::MoveFileExW(wa.c_str(), wb.c_str(), MOVEFILE_REPLACE_EXISTING)
                     ? 0
                     : ::GetLastError();
        },
        [](DWORD ms) { ::Sleep(ms); });
    if (err != 0) raise(err, "rename", a);
  }
  System::Stats stat(const fspath& p) override {
    wstring w = epath(p, "stat");
    SECURITY_ATTRIBUTES sa = WinUtil::noInherit();
    // Access 0 asks for metadata only, which works even where reading is denied or another program
    // has the file open. FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory;
    // without it stat would fail on each of them.
    WinUtil::HandleGuard h(
        ::CreateFileW(w.c_str(), 0, 0, &sa, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) raiseLast("stat", p);
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h.get(), &info)) raiseLast("stat", p);
    if (!::CloseHandle(h.release())) raiseLast("stat", p);
    return statsOf(info);
  }
  // The same query under another name: statsOf() has no kind for links, only Directory and
  // Regular.
  System::Stats lstat(const fspath& p) override { return stat(p); }
  // Repeats the steps of stat() so that it can look at the raw error code: only a missing file or
  // a missing parent gives an empty result. Anything else, such as access denied, is raised, so a
  // file that cannot be examined is not mistaken for a deleted one.
  std::optional<System::Stats> lstatIfExists(const fspath& p) override {
    wstring w = epath(p, "lstat");
    SECURITY_ATTRIBUTES sa = WinUtil::noInherit();
    WinUtil::HandleGuard h(
        ::CreateFileW(w.c_str(), 0, 0, &sa, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
      DWORD e = ::GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return std::nullopt;
      raise(e, "lstat", p);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h.get(), &info)) raiseLast("lstat", p);
    if (!::CloseHandle(h.release())) raiseLast("lstat", p);
    return statsOf(info);
  }
  System::DirHandle opendir(const fspath& p) override {
    // FindFirstFileW would take these characters as wildcards and list the matches of a pattern.
    // No Windows file name can hold them, so such a directory cannot exist.
    if (p.find_first_of("?*") != std::string::npos) raise(ERROR_FILE_NOT_FOUND, "opendir", p);
    epath(p, "opendir");  // an invalid path is named as given
    wstring pattern = epath(fspathConcat(p, "*"), "opendir");
    auto l = std::make_unique<Listing>(this);
    l->h = ::FindFirstFileW(pattern.c_str(), &l->data);
    if (l->h == INVALID_HANDLE_VALUE) {
      DWORD e = ::GetLastError();
      // These two codes can also stand for a directory without entries, such as the root of an
      // empty drive, which lacks the dot names. They fall through to the check of the directory
      // itself.
      if (e != ERROR_NO_MORE_FILES && e != ERROR_FILE_NOT_FOUND) raise(e, "opendir", "");
      // Some systems report a missing directory as an empty search: a
      // listing that is not there must never read as an empty one.
      DWORD a = ::GetFileAttributesW(epath(p, "opendir").c_str());
      if (a == INVALID_FILE_ATTRIBUTES) raiseLast("opendir", "");
      // A plain file gets its own error here. Past this line the listing is empty, with an invalid
      // search handle, and the first next() reports the end.
      if (!(a & FILE_ATTRIBUTE_DIRECTORY)) raise(ERROR_DIRECTORY, "opendir", "");
    } else {
      // FindFirstFileW has already fetched one entry into data; the flag makes next() return it
      // before asking for another.
      l->first = true;
    }
    return System::DirHandle(std::move(l));
  }

  // A search: a first name found and not yet returned, a search under way,
  // or nothing (an empty listing has no search handle).
  struct Listing final : System::DirHandle::Listing {
    // Keeps a plain pointer for decode(), so the Win object has to outlive its listings.
    explicit Listing(const Win* w) : win(w) {}
    ~Listing() override {
      if (h != INVALID_HANDLE_VALUE) ::FindClose(h);
    }
    // Gives one name per call and signals the end by throwing EndOfFile. The dot names are passed
    // on like any others. After close() the handle is invalid, so a further call also reports the
    // end.
    std::string next() override {
      if (h == INVALID_HANDLE_VALUE) throw Failure::EndOfFile();
      // The order of the test matters: while first is set, FindNextFileW is not called, or the
      // entry already in data would be lost.
      if (!first && !::FindNextFileW(h, &data)) {
        DWORD e = ::GetLastError();
        if (e == ERROR_NO_MORE_FILES) throw Failure::EndOfFile();
        raise(e, "readdir", "");
      }
      first = false;
      return win->decode(data.cFileName, wcslen(data.cFileName));
    }
    void close() override {
      if (h == INVALID_HANDLE_VALUE) return;
      // The field is cleared before the call, so the destructor does not close the handle again if
      // closing throws. A second close() does nothing.
      HANDLE x = h;
      h = INVALID_HANDLE_VALUE;
      if (!::FindClose(x)) raiseLast("closedir", "");
    }
    const Win* win;
    HANDLE h = INVALID_HANDLE_VALUE;
    bool first = false;
    WIN32_FIND_DATAW data;
  };

  static bool noFollow(const std::vector<System::ChannelOpenFlag>& flags) {
    return std::find(flags.begin(), flags.end(), System::ChannelOpenFlag::NoFollow) != flags.end();
  }
  // noFollow: a reparse point (a symbolic link, a junction) in the final
  // component is refused, not opened through.
  HANDLE openHandle(const fspath& p, const std::vector<System::OpenFlag>& flags, int perm,
                    bool noFollow = false) {
    wstring w = epath(p, "open");
    OpenRequest r = openRequest(flags, perm);
    SECURITY_ATTRIBUTES sa = WinUtil::noInherit();
    // The share mode lets others read and write the file while it is open here but not delete or
    // rename it. The caller owns the returned handle.
    HANDLE h =
        ::CreateFileW(w.c_str(), r.access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, r.disposition,
                      r.attributes | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    if (h == INVALID_HANDLE_VALUE) raiseLast("open", p);
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself and not its target, so the attributes
    // show whether the final component is one. The test is made on the open handle, not on the
    // name, which could point elsewhere by then. If the attributes cannot be read, the open is
    // refused as well.
    if (noFollow) {
      BY_HANDLE_FILE_INFORMATION info;
      if (!::GetFileInformationByHandle(h, &info) ||
          (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(h);
        raise(ERROR_CANT_RESOLVE_FILENAME, "open", p);
      }
    }
    // Append is done by one move to the end at opening; later writes carry on from that position.
    if (r.append) {
      LARGE_INTEGER zero{};
      if (!::SetFilePointerEx(h, zero, nullptr, FILE_END)) {
        // Saved before CloseHandle, which may overwrite the last error.
        DWORD e = ::GetLastError();
        ::CloseHandle(h);
        raise(e, "open", p);
      }
    }
    return h;
  }
  Channel::OwnedFd openfile(const fspath& p, const std::vector<System::OpenFlag>& flags,
                            int perm) override {
    return Channel::OwnedFd(WinUtil::osFd(openHandle(p, flags, perm)));
  }
  // Translates channel flags to system flags. access comes first in the result and openRequest()
  // lets the last access flag win, so it is a default: an explicit RdOnly or WrOnly in flags
  // replaces it.
  static std::vector<System::OpenFlag> convert(const std::vector<System::ChannelOpenFlag>& flags,
                                               System::OpenFlag access) {
    using C = System::ChannelOpenFlag;
    using O = System::OpenFlag;
    std::vector<O> out{access};
    for (C f : flags) switch (f) {
        case C::RdOnly:
          out.push_back(O::RdOnly);
          break;
        case C::WrOnly:
          out.push_back(O::WrOnly);
          break;
        case C::Append:
          out.push_back(O::Append);
          break;
        case C::Create:
          out.push_back(O::Creat);
          break;
        case C::Trunc:
          out.push_back(O::Trunc);
          break;
        case C::Excl:
          out.push_back(O::Excl);
          break;
        case C::NonBlock:
          out.push_back(O::NonBlock);
          break;
        // Binary and Text have no counterpart in a CreateFileW call. NoFollow has no system flag
        // either; the callers pass it to openHandle() separately through noFollow().
        case C::Binary:
        case C::Text:
        case C::NoFollow:
          break;
      }
    return out;
  }
  std::unique_ptr<Channel::Out> open_out_gen(const std::vector<System::ChannelOpenFlag>& flags,
                                             int perm, const fspath& p) override {
    // Stands outside sysError, so a NUL in the path stays a SyscallError, while failures of the
    // open itself become IoError.
    refuseNul(p, "open");
    return sysError([&] {
      Channel::OwnedFd fd(WinUtil::osFd(
          openHandle(p, convert(flags, System::OpenFlag::WrOnly), perm, noFollow(flags))));
      return std::make_unique<Channel::Out>(Channel::fdSink(std::move(fd)));
    });
  }
  std::unique_ptr<Channel::In> open_in_bin(const fspath& p) override {
    return open_in_gen({System::ChannelOpenFlag::RdOnly, System::ChannelOpenFlag::Binary}, 0, p);
  }
  // Only a missing file or a parent that is not a directory counts as absent; other failures are
  // thrown, so a false answer means the file is known not to be there.
  bool file_exists(const fspath& p) override {
    refuseNul(p, "file_exists");
    try {
      stat(p);
      return true;
    } catch (const Failure::SyscallError& e) {
      auto k = e.error().kind;
      if (k == Failure::ErrorKind::Enoent || k == Failure::ErrorKind::Enotdir) return false;
      // The bare throw raises the exception now being handled once more, inside sysError, which
      // turns it into an IoError.
      return sysError([&]() -> bool { throw; });
    }
  }
  std::string fingerprint(const fspath& p) override {
    // Going through open_in_bin means that a failed open arrives as an IoError and not as a
    // SyscallError.
    auto in = open_in_bin(p);
    std::string d = Digest::channel(*in);
    in->close();
    return d;
  }
  void fsync(const fspath& p) override {
    wstring w = epath(p, "fsync");
    DWORD a = ::GetFileAttributesW(w.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) raiseLast("open", p);
    // A directory's entries are the file system's own journal's to keep:
    // the system flushes no directory handle.
    if (a & FILE_ATTRIBUTE_DIRECTORY) return;
    SECURITY_ATTRIBUTES sa = WinUtil::noInherit();
    // FlushFileBuffers requires a handle with write access, though nothing is written. Sharing
    // covers deletion too, so a program that has the file open with that right does not make this
    // fail.
    WinUtil::HandleGuard h(::CreateFileW(w.c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         &sa, OPEN_EXISTING, 0, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) raiseLast("open", p);
    if (!::FlushFileBuffers(h.get())) raiseLast("fsync", p);
    if (!::CloseHandle(h.release())) raiseLast("fsync", p);
  }
  bool canSetTime(const fspath& p) override {
    if (enc_ == Encoding::Utf8) return true;
    // The byte-string implementation asks whether the file may be written.
    DWORD a = ::GetFileAttributesW(path16(p, "canSetTime").c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_READONLY);
  }
  // stat() fills in an inode value under either encoding; this tells callers whether to rely on
  // it.
  bool hasInodeNumbers() override { return enc_ == Encoding::Utf8; }

  // ---- The process and the program's own files --------------------------------

  void putenv(const std::string& name, const std::string& value) override {
    wstring n = text16(name, "putenv"), v = text16(value, "putenv");
    // Changes this process's environment, which later children inherit because start() passes no
    // environment of its own.
    if (!::SetEnvironmentVariableW(n.c_str(), v.c_str())) raiseLast("putenv", name);
  }
  std::string getenv(const std::string& name) override {
    wstring n = text16(name, "getenv");
    // Room for the longest value the system permits, 32767 characters, and its terminator.
    std::vector<wchar_t> buf(32768);
    DWORD k = ::GetEnvironmentVariableW(n.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // The system answers 0 for a variable that is unset and for one that is empty, so both read as
    // NotFound. An answer not below the buffer size is the size needed, not a length.
    if (k == 0 || k >= buf.size()) throw Failure::NotFound();
    return decode(buf.data(), k);
  }
  std::vector<std::string> argv() override {
    int n = 0;
    // Splits the process's own wide command line again, so the arguments do not depend on the
    // narrow argv that main received. The array and its strings are one block, freed by a single
    // LocalFree after they are decoded.
    wchar_t** a = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (a == nullptr) raiseLast("argv", "");
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(decode(a[i], wcslen(a[i])));
    ::LocalFree(a);
    return out;
  }
  fspath fspathFromString(const std::string& s) override { return s; }
  std::string fspathToPrintString(const fspath& p) override { return p; }
  std::string fspathToDebugString(const fspath& p) override {
    return System_generic::fspathToDebugString(p);
  }
  std::string fspathToString(const fspath& p) override { return p; }
  fspath fspathConcat(const fspath& dir, const std::string& name) override {
    return System_generic::fspathConcat(dir, name);
  }
  fspath fspathDirname(const fspath& p) override { return System_generic::fspathDirname(p); }
  fspath fspathAddSuffixToFinalName(const fspath& p, const std::string& suffix) override {
    return p + suffix;
  }
  std::unique_ptr<Channel::In> open_in_gen(const std::vector<System::ChannelOpenFlag>& flags,
                                           int perm, const fspath& p) override {
    refuseNul(p, "open");
    return sysError([&] {
      Channel::OwnedFd fd(WinUtil::osFd(
          openHandle(p, convert(flags, System::OpenFlag::RdOnly), perm, noFollow(flags))));
      return std::make_unique<Channel::In>(Channel::fdSource(std::move(fd)));
    });
  }
  void link(const fspath& existing, const fspath& newPath) override {
    wstring e = epath(existing, "link"), n = epath(newPath, "link");
    // The system call takes the new name first and the existing file second, the reverse of this
    // method.
    if (!::CreateHardLinkW(n.c_str(), e.c_str(), nullptr)) raiseLast("link", existing);
  }
  void chdir(const fspath& p) override {
    refuseNul(p, "chdir");
    sysError([&] {
      // Uses the plain form of the path, even in an instance with extended-length paths.
      if (!::SetCurrentDirectoryW(path16(p, "chdir").c_str())) raiseLast("chdir", p);
    });
  }
  // Gives one spelling for a directory however it was entered: short names are expanded and the
  // drive letter is made upper case, so c:\progra~1 may become C:\Program Files.
  fspath getcwd() override {
    return sysError([&] {
      std::vector<wchar_t> buf(32768);
      DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
      if (n == 0 || n >= buf.size()) raiseLast("getcwd", "");
      // The call allows the same buffer for input and output. On success m is the length without
      // the terminator, as decode() expects.
      DWORD m = ::GetLongPathNameW(buf.data(), buf.data(), static_cast<DWORD>(buf.size()));
      if (m == 0 || m >= buf.size()) raiseLast("getcwd", "");
      if (buf[0] >= L'a' && buf[0] <= L'z') buf[0] = static_cast<wchar_t>(buf[0] - L'a' + L'A');
      return decode(buf.data(), m);
    });
  }

  // Starts prog (found by the system's search for executables) with the
  // command line and exactly the three standard handles.
  HANDLE start(const std::string& prog, const std::string& cmdline, HANDLE in, HANDLE out,
               HANDLE err, const std::string& failArg) {
    wstring wprog = text16(prog, "create_process");
    wstring wcmd = text16(cmdline, "create_process");
    wchar_t found[MAX_PATH];
    // The .exe ending is tried only if the name has no extension. A result of MAX_PATH or more
    // means that the buffer was too small, so found is not usable.
    DWORD k = ::SearchPathW(nullptr, wprog.c_str(), L".exe", MAX_PATH, found, nullptr);
    if (k == 0 || k >= MAX_PATH) raiseLast("create_process", failArg);
    HANDLE std3[3] = {in, out, err};
    HANDLE dups[3] = {nullptr, nullptr, nullptr};
    // The duplicates have to go once the child has its own. If the program kept a copy of a pipe's
    // write end, the reader would never see end of file. The destructor also covers the throws
    // below, when only some of the three are made.
    struct CloseDups {
      HANDLE* d;
      ~CloseDups() {
        for (int i = 0; i < 3; i++)
          if (d[i] != nullptr) ::CloseHandle(d[i]);
      }
    } closeDups{dups};
    for (int i = 0; i < 3; i++) {
      dups[i] = inheritableCopy(std3[i]);
      if (dups[i] == nullptr) raiseLast("create_process", failArg);
    }
    // Only these handles go to the child, even while another thread has an
    // inheritable one of its own for a moment.
    HANDLE list[3];
    int nlist = 0;
    for (int i = 0; i < 3; i++) {
      // Enters each handle value once in the list; the startup information still names all three.
      bool seen = false;
      for (int j = 0; j < nlist; j++) seen = seen || list[j] == dups[i];
      if (!seen) list[nlist++] = dups[i];
    }
    // The first call has no buffer and is expected to fail; it only sets size to the bytes needed
    // for one attribute.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attrMem(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrMem.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size))
      raiseLast("create_process", failArg);
    // Declared after list and attrMem, so it is destroyed before them: the attribute list refers
    // to both until it is deleted.
    struct DeleteAttrs {
      LPPROC_THREAD_ATTRIBUTE_LIST a;
      ~DeleteAttrs() { ::DeleteProcThreadAttributeList(a); }
    } deleteAttrs{attrs};
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                     nlist * sizeof(HANDLE), nullptr, nullptr))
      raiseLast("create_process", failArg);
    STARTUPINFOEXW si{};
    // The size of the extended structure, not of the STARTUPINFO inside it; together with
    // EXTENDED_STARTUPINFO_PRESENT it makes the system read lpAttributeList.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = dups[0];
    si.StartupInfo.hStdOutput = dups[1];
    si.StartupInfo.hStdError = dups[2];
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into its command line, so it gets a terminated copy that can be
    // modified.
    std::vector<wchar_t> cmd(wcmd.begin(), wcmd.end());
    cmd.push_back(L'\0');
    // Passes the program's own priority class on to the child.
    DWORD flags = ::GetPriorityClass(::GetCurrentProcess()) | EXTENDED_STARTUPINFO_PRESENT;
    // found is given as the program, so the system does not guess it from the command line, whose
    // first word is only what the child sees as its name. Inheritance must be TRUE for the handle
    // list to work.
    if (!::CreateProcessW(found, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                          &si.StartupInfo, &pi))
      raiseLast("create_process", failArg);
    ::CloseHandle(pi.hThread);
    return pi.hProcess;
  }

  // args[0] is the child's own name, as in the POSIX calls: the command line is built from args
  // alone and prog is used only to find the executable.
  std::unique_ptr<System::Process> create_process(const std::string& prog,
                                                  const std::vector<std::string>& args,
                                                  Channel::OsFd in, Channel::OsFd out,
                                                  Channel::OsFd err) override {
    refuseNul(prog, "create_process");
    for (const auto& a : args) refuseNul(a, "create_process");
    HANDLE h = start(prog, commandLine(args), WinUtil::handleOf(in), WinUtil::handleOf(out),
                     WinUtil::handleOf(err), prog);
    return std::make_unique<WinProcess>(h);
  }

  // The command follows /c without quoting, because the shell is meant to interpret it, including
  // its pipes and redirections. A missing COMSPEC is raised as a failure to run cmd.
  HANDLE startShell(const std::string& cmd, HANDLE in, HANDLE out, HANDLE err) {
    std::string shell;
    try {
      shell = getenv("COMSPEC");
    } catch (const Failure::NotFound&) {
      raise(ERROR_BAD_FORMAT, "open_proc", cmd);
    }
    return start(shell, shell + " /c " + cmd, in, out, err, shell);
  }

  static Channel::OwnedFd own(HANDLE h) { return Channel::OwnedFd(WinUtil::osFd(h)); }

  // The child's output is what the caller reads; input and errors stay those of this program.
  std::unique_ptr<System::Process> open_process_in(const std::string& cmd) override {
    refuseNul(cmd, "open_process_in");
    Pipe p = makePipe("open_process_in");
    // Both ends get owners at once, so a failed start closes them. w is closed on return: only the
    // child then holds the writing end, and proc->out reaches end of file when it exits.
    Channel::OwnedFd r = own(p.read), w = own(p.write);
    auto proc = std::make_unique<WinProcess>(startShell(cmd, ::GetStdHandle(STD_INPUT_HANDLE),
                                                        WinUtil::handleOf(w.get()),
                                                        ::GetStdHandle(STD_ERROR_HANDLE)));
    proc->out = std::make_unique<Channel::In>(Channel::fdSource(std::move(r)));
    return proc;
  }
  // The mirror image: the caller writes what the child reads. The child has no copy of the writing
  // end, so closing proc->in gives it end of file.
  std::unique_ptr<System::Process> open_process_out(const std::string& cmd) override {
    refuseNul(cmd, "open_process_out");
    Pipe p = makePipe("open_process_out");
    Channel::OwnedFd r = own(p.read), w = own(p.write);
    auto proc = std::make_unique<WinProcess>(startShell(cmd, WinUtil::handleOf(r.get()),
                                                        ::GetStdHandle(STD_OUTPUT_HANDLE),
                                                        ::GetStdHandle(STD_ERROR_HANDLE)));
    proc->in = std::make_unique<Channel::Out>(Channel::fdSink(std::move(w)));
    return proc;
  }
  // All three streams are piped. A caller that drains only one of out and err can leave the child
  // blocked on the other once its pipe is full.
  std::unique_ptr<System::Process> open_process_full(const std::string& cmd) override {
    refuseNul(cmd, "open_process_full");
    Pipe o = makePipe("open_process_full");
    // Each pipe gets its owners before the next one is made, so a failure halfway closes the
    // earlier ones.
    Channel::OwnedFd oR = own(o.read), oW = own(o.write);
    Pipe i = makePipe("open_process_full");
    Channel::OwnedFd iR = own(i.read), iW = own(i.write);
    Pipe e = makePipe("open_process_full");
    Channel::OwnedFd eR = own(e.read), eW = own(e.write);
    auto proc = std::make_unique<WinProcess>(startShell(cmd, WinUtil::handleOf(iR.get()),
                                                        WinUtil::handleOf(oW.get()),
                                                        WinUtil::handleOf(eW.get())));
    proc->out = std::make_unique<Channel::In>(Channel::fdSource(std::move(oR)));
    proc->in = std::make_unique<Channel::Out>(Channel::fdSink(std::move(iW)));
    proc->err = std::make_unique<Channel::In>(Channel::fdSource(std::move(eR)));
    return proc;
  }
  // Takes the process over: it is waited for and then destroyed. The three close functions can
  // share this because wait() closes whichever channels are set.
  static System::ProcessStatus closeProcess(std::unique_ptr<System::Process> p) {
    if (!p) throw Failure::InvalidArgument("close_process: no process");
    return p->wait();
  }
  System::ProcessStatus close_process_in(std::unique_ptr<System::Process> p) override {
    return closeProcess(std::move(p));
  }
  System::ProcessStatus close_process_out(std::unique_ptr<System::Process> p) override {
    return closeProcess(std::move(p));
  }
  System::ProcessStatus close_process_full(std::unique_ptr<System::Process> p) override {
    return closeProcess(std::move(p));
  }

  // Records the console's mode and output code page at the time of the call, so it must be called
  // before raw() for restore() to bring back the original state. The functions hold copies of
  // these values and do not refer to this object.
  System::TerminalState terminalStateFunctions() override {
    HANDLE in = conin();
    DWORD mode = 0;
    if (!::GetConsoleMode(in, &mode)) raiseLast("get_console_mode", "");
    UINT cp = ::GetConsoleOutputCP();
    if (cp == 0) raiseLast("get_console_mode", "");
    auto setMode = [in](DWORD m) {
      if (!::SetConsoleMode(in, m)) raiseLast("set_console_mode", "");
    };
    auto setCp = [](UINT c) {
      if (!::SetConsoleOutputCP(c)) raiseLast("set_console_cp", "");
    };
    System::TerminalState t;
    t.restore = [=] {
      setMode(mode);
      setCp(cp);
    };
    // Processed, window and mouse input: no line input, no echo.
    t.raw = [=] {
      setMode(0x19);
      setCp(65001);
    };
    // Processed input off too, so that Ctrl-C arrives as a key.
    t.beforeRead = [=] { setMode(0x18); };
    // Goes back to the raw mode, not to the recorded one; restore() is still needed at the end.
    t.afterRead = [=] { setMode(0x19); };
    return t;
  }

 private:
  bool extended_;
  Encoding enc_;
};

}  // namespace

std::unique_ptr<System::FullOps> M(bool extended, Encoding enc) {
  return std::make_unique<Win>(extended, enc);
}

// Prefixes absolute paths so that the system accepts them beyond MAX_PATH. C:/a/b becomes
// \\?\C:\a\b, and //srv/share/x becomes \\?\UNC\srv\share\x. Other paths, such as a\b or C:a, are
// returned unchanged because the prefix is valid only for full paths.
std::string extendedPath(const std::string& p) {
  std::string out;
  auto drive = [&] {
    return p.size() >= 3 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) &&
           p[1] == ':' && isSep(p[2]);
  };
  // Two separators, a server, a separator, a share, a separator.
  auto share = [&] {
    if (p.size() < 2 || !isSep(p[0]) || !isSep(p[1])) return false;
    std::size_t i = 2, start = i;
    while (i < p.size() && !isSep(p[i])) i++;
    // An empty server name or a missing share is no share path. The separator after the share is
    // required too, so //srv/share alone is returned unchanged.
    if (i == start || i >= p.size()) return false;
    start = ++i;
    while (i < p.size() && !isSep(p[i])) i++;
    return i > start && i < p.size();
  };
  if (drive())
    out = "\\\\?\\" + p;
  else if (share())
    out = "\\\\?\\UNC" + p.substr(1);
  else
    return p;
  // Behind the prefix the system no longer turns slashes into backslashes, so it is done here.
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

// Quotes one argument so that the usual Windows argument rules give it back unchanged. There,
// backslashes are special only in front of a double quote, so a run of them is counted and written
// once the next character is known.
std::string quoteArgument(const std::string& a) {
  // An empty argument must be quoted to exist at all; any white space
  // would split it.
  bool quote = a.empty() || a.find_first_of(" \t\n\v\f\r\"") != std::string::npos;
  if (!quote) return a;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : a) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    // A run of n backslashes before a quote is doubled and one more escapes the quote: \" in the
    // argument becomes \\\" on the command line. Before any other character the run is copied as
    // it is.
    if (c == '"')
      out.append(2 * backslashes + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.push_back('"');
  // After the closing quote, trailing backslashes are read literally.
  out.append(backslashes, '\\');
  return out;
}

// Joins the quoted arguments with single spaces; no arguments give an empty line.
std::string commandLine(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); i++) {
    if (i > 0) out.push_back(' ');
    out += quoteArgument(args[i]);
  }
  return out;
}

// Keeps the low 31 bits and reads them as a signed number, with bit 30 as the sign: 5 stays 5,
// 0x7FFFFFFF becomes -1 and 0x80000000 becomes 0.
std::int64_t low31(std::uint32_t v) {
  std::int64_t x = v & 0x7FFFFFFFu;
  if (x & 0x40000000) x -= 0x80000000LL;
  return x;
}

// Folds the 64-bit file index into 31 bits, so different files can share a value. The arithmetic
// wraps at 32 bits: high 1 and low 5 give 155825706. A high half of zero gives 0 whatever low is.
std::int64_t inodeOf(std::uint32_t high, std::uint32_t low) {
  if (high == 0) return 0;
  std::uint32_t v = static_cast<std::uint32_t>(high * 155825701u + low);
  return low31(v);
}

// Drops the fraction of a second. The subtraction is signed, so times before 1970 come out
// negative: 0 ticks gives -11644473600.
std::int64_t secondsOf(std::uint64_t ticks) {
  return static_cast<std::int64_t>(ticks / kTicksPerSecond) - kEpochDelta;
}

// The inverse of secondsOf() for whole seconds: 0 gives 116444736000000000 ticks. It returns
// false, leaving ticks untouched, for NaN, infinities and times before 1601 or past the upper
// bound.
bool ticksOf(double seconds, std::uint64_t& ticks) {
  if (!std::isfinite(seconds)) return false;
  double s = std::trunc(seconds) + static_cast<double>(kEpochDelta);
  // FILETIME values are below 2^63 ticks.
  if (s < 0 || s >= 9.2e11) return false;
  // The range test must come first: converting a negative or too large double to an unsigned
  // integer is undefined, and 9.2e11 seconds times ten million still fits below 2^63.
  ticks = static_cast<std::uint64_t>(s) * kTicksPerSecond;
  return true;
}

System::Stats statsOf(const BY_HANDLE_FILE_INFORMATION& info) {
  System::Stats s;
  // low31() may return a negative number, which the cast widens to a large unsigned one;
  // comparisons for equality still work.
  s.dev = static_cast<std::uint64_t>(low31(info.dwVolumeSerialNumber));
  s.ino = static_cast<std::uint64_t>(inodeOf(info.nFileIndexHigh, info.nFileIndexLow));
  bool dir = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  s.kind = dir ? System::FileKind::Directory : System::FileKind::Regular;
  // Windows keeps no permission bits here, so they are derived: a directory gets 0777 and a file
  // 0666, or 0555 and 0444 when the read-only attribute is set.
  s.perm = dir ? 0555 : 0444;
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) s.perm |= 0222;
  s.nlink = info.nNumberOfLinks;
  s.size = static_cast<std::int64_t>(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 |
                                     info.nFileSizeLow);
  auto t = [](const FILETIME& f) {
    std::uint64_t ticks = static_cast<std::uint64_t>(f.dwHighDateTime) << 32 | f.dwLowDateTime;
    // Times are cut to whole seconds and the second field is zero, which matches the precision
    // utimes() sets.
    return System::FileTime{secondsOf(ticks), 0};
  };
  s.atime = t(info.ftLastAccessTime);
  s.mtime = t(info.ftLastWriteTime);
  // This is the creation time, not the time of the last status change that POSIX keeps under this
  // name.
  s.ctime = t(info.ftCreationTime);
  return s;
}

// Maps POSIX-style flags to the arguments of CreateFileW. The order of the flags matters only for
// the access flags, where the last one wins; the others are collected first and combined after the
// loop.
OpenRequest openRequest(const std::vector<System::OpenFlag>& flags, int perm) {
  using F = System::OpenFlag;
  OpenRequest r;
  bool creat = false, excl = false, trunc = false;
  for (F f : flags) switch (f) {
      case F::RdOnly:
        r.access = GENERIC_READ;
        break;
      case F::WrOnly:
        r.access = GENERIC_WRITE;
        break;
      case F::RdWr:
        r.access = GENERIC_READ | GENERIC_WRITE;
        break;
      case F::NonBlock:
        break;
      case F::Append:
        r.append = true;
        break;
      case F::Creat:
        creat = true;
        break;
      case F::Trunc:
        trunc = true;
        break;
      case F::Excl:
        excl = true;
        break;
    }
  // Excl counts only together with Creat and then outweighs Trunc, since a new file has nothing to
  // cut. Trunc without Creat fails on a missing file.
  if (creat && excl)
    r.disposition = CREATE_NEW;
  else if (creat && trunc)
    r.disposition = CREATE_ALWAYS;
  else if (trunc)
    r.disposition = TRUNCATE_EXISTING;
  else if (creat)
    r.disposition = OPEN_ALWAYS;
  else
    r.disposition = OPEN_EXISTING;
  // The permission matters only when a file may be created: Creat with 0444 makes it read-only,
  // with 0600 a normal file. The handle that creates a read-only file can still write to it.
  r.attributes = creat && !(perm & 0200) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  return r;
}

// Calls move until it returns 0 or a lasting error. The pauses double from 10 to 640 milliseconds,
// so there are at most eight attempts and 1270 milliseconds of sleep. Both steps are passed in as
// functions, so the loop itself touches neither files nor the clock.
DWORD moveWithRetries(const std::function<DWORD()>& move,
                      const std::function<void(DWORD)>& sleepMs) {
  DWORD delay = 10;
  for (;;) {
    DWORD err = move();
    if (err == 0) return 0;
    // Only these two errors are worth another try, since another program holding the file for a
    // moment can cause them. When delay has reached 1280 the last error is returned.
    if ((err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) || delay >= 1000) return err;
    sleepMs(delay);
    delay *= 2;
  }
}

}  // namespace System_win
