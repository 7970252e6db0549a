// The Unicode Windows system interface: its rules (extended-length paths,
// argument quoting, stat conversions, the open disposition, rename's
// retries), and the operations on real files with non-ASCII names.
#include "system/win/system_win.h"

#include <gtest/gtest.h>
#include <shellapi.h>
#include <windows.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "system/failure.h"
#include "system/system.h"
#include "system/system_generic.h"
#include "system/system_impl.h"
#include "system/win/win_util.h"

namespace fs = std::filesystem;
using System::ChannelOpenFlag;

namespace {

// A drive path is extended when a separator follows the colon, and a share path when server, share
// and a further separator are all there. So "C:a/b" and "//srv/share" stay unchanged, and "///x/y"
// does too because its server name is empty. Slashes become backslashes in the extended form,
// since the system no longer translates them after the prefix.
TEST(SystemWinRules, ExtendedLengthPaths) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:/a/b", "\\\\?\\C:\\a\\b"},
      {"c:\\a", "\\\\?\\c:\\a"},
      {"C:/", "\\\\?\\C:\\"},
      {"//srv/share/x", "\\\\?\\UNC\\srv\\share\\x"},
      {"\\\\srv\\share\\x/y", "\\\\?\\UNC\\srv\\share\\x\\y"},
      // Left exactly as they are.
      {"a/b", "a/b"},
      {"C:", "C:"},
      {"C:a/b", "C:a/b"},
      {"//srv/share", "//srv/share"},
      {"//srv", "//srv"},
      {"///x/y", "///x/y"},
      {"", ""},
      // Already extended, with two further separators: read as a share.
      {"\\\\?\\C:\\x", "\\\\?\\UNC\\?\\C:\\x"},
  };
  // The last case shows that the conversion is not idempotent: a path already extended gets a
  // second prefix. Callers must apply it once, at the seam to the system.
  for (const auto& c : cases) EXPECT_EQ(System_win::extendedPath(c.in), c.out) << c.in;
}

// A separator is added unless the directory is empty or already ends in a separator or a colon.
// "C:" plus "a" must stay "C:a", which is relative to the current directory of the drive, while
// "C:\a" would start at its root.
TEST(SystemWinRules, PathConcatAndDirname) {
  const struct {
    const char* dir;
    const char* name;
    const char* out;
  } concat[] = {
      {"C:", "a", "C:a"}, {"C:\\x", "a", "C:\\x\\a"}, {"", "a", "a"},
      {"d/", "a", "d/a"}, {"d\\", "a", "d\\a"},       {"d", "a", "d\\a"},
  };
  for (const auto& c : concat) {
    EXPECT_EQ(System::ops().fspathConcat(c.dir, c.name), c.out) << c.dir << " + " << c.name;
    // The dispatcher has to agree with the Unicode interface, or paths built through one would
    // differ from paths built through the other.
    EXPECT_EQ(System_impl::dispatcher().fspathConcat(c.dir, c.name), c.out);
  }
  // The root keeps its separator, as in "C:\a" to "C:\", and a drive-relative name gives the drive
  // with a dot, as in "C:a" to "C:.". A trailing separator counts as the last one, so "a\b\" gives
  // "a\b" and not "a".
  const struct {
    const char* p;
    const char* out;
  } dirname[] = {
      {"C:\\a\\b", "C:\\a"}, {"C:\\a", "C:\\"}, {"a", "."},     {"a\\b\\", "a\\b"},
      {"a/b", "a"},          {"\\a", "\\"},     {"C:a", "C:."}, {"a:b", "a:."},
  };
  for (const auto& c : dirname) {
    EXPECT_EQ(System::ops().fspathDirname(c.p), c.out) << c.p;
    EXPECT_EQ(System_generic::fspathDirname(c.p), c.out) << c.p;
  }
}

// The command line as the system's own parser reads it back: the oracle
// for the quoting.
std::vector<std::string> parsed(const std::string& cmdline) {
  std::wstring w = WinUtil::utf16(cmdline);
  int n = 0;
  // The parser reads the first word by simpler rules, in which a backslash escapes nothing.
  // Callers therefore put a plain program name first and the arguments under test after it.
  wchar_t** a = ::CommandLineToArgvW(w.c_str(), &n);
  std::vector<std::string> out;
  // The strings lie in the same block as the pointer array, so they are converted before the one
  // LocalFree call releases both.
  for (int i = 0; i < n; i++) out.push_back(WinUtil::fromUtf16(a[i], wcslen(a[i])));
  ::LocalFree(a);
  return out;
}

// Inside quotes a quote gets a backslash before it, and the backslashes directly in front of it
// are doubled: one backslash and a quote become three backslashes and a quote. Backslashes at the
// very end go after the closing quote, as in "a b"\, because before it they would escape it.
// Without a blank or quote, backslashes need no treatment.
TEST(SystemWinRules, ArgumentQuoting) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"a b", "\"a b\""},
      {"x\"y", "\"x\\\"y\""},
      {"a b\\", "\"a b\"\\"},
      {"a\\b c", "\"a\\b c\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"no\\quote\\", "no\\quote\\"},
      // Empty arguments and every kind of white space are quoted.
      {"", "\"\""},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {"a\vb", "\"a\vb\""},
  };
  for (const auto& c : cases) EXPECT_EQ(System_win::quoteArgument(c.in), c.out) << c.in;
  EXPECT_EQ(System_win::commandLine({"prog", "a b"}), "prog \"a b\"");

  // Each entry stresses the reader in its own way: empty text, runs of backslashes before a quote
  // or at the end, leading and trailing blanks, and non-ASCII text.
  const std::vector<std::string> hard = {"",
                                         "a b",
                                         "\t",
                                         "x\"y",
                                         "a b\\",
                                         "a b\\\\",
                                         "\\\\\"",
                                         "\"",
                                         "\\",
                                         "a\\\\b c",
                                         " lead",
                                         "trail ",
                                         "caf\xc3\xa9 \xe6\x97\xa5",
                                         "tab\there",
                                         "two  blanks",
                                         "\"\"",
                                         "end\\"};
  std::vector<std::string> args = {"prog"};
  args.insert(args.end(), hard.begin(), hard.end());
  // Comparing whole vectors also catches an argument that was split, merged or lost, which a
  // comparison of the quoted text could miss.
  EXPECT_EQ(parsed(System_win::commandLine(args)), args);
}

// The result is the low 31 bits read as a signed number, with bit 30 as the sign. So 0x40000000
// becomes -0x40000000, 0x80000000 loses its top bit and becomes 0, and 0xC0000001 is read as
// 0x40000001, which is -0x3FFFFFFF.
TEST(SystemWinRules, DeviceAndInodeNumbers) {
  const struct {
    std::uint32_t v;
    std::int64_t out;
  } low31[] = {
      {0, 0},           {1, 1},           {0x3FFFFFFF, 0x3FFFFFFF},     {0x40000000, -0x40000000LL},
      {0x7FFFFFFF, -1}, {0x80000000u, 0}, {0xC0000001u, -0x3FFFFFFFLL}, {0xFFFFFFFFu, -1},
  };
  for (const auto& c : low31) EXPECT_EQ(System_win::low31(c.v), c.out) << c.v;
  // A zero high half gives 0, whatever the low half.
  EXPECT_EQ(System_win::inodeOf(0, 12345), 0);
  EXPECT_EQ(System_win::inodeOf(1, 0), 155825701);
  // The low half is added to the multiplied high half, so raising it by 2 raises the result by 2.
  EXPECT_EQ(System_win::inodeOf(1, 2), 155825703);
  // Modulo 2^32, then the low 31 bits.
  EXPECT_EQ(System_win::inodeOf(0x10, 0), System_win::low31(0x10u * 155825701u));
}

TEST(SystemWinRules, TimeConversions) {
  const std::uint64_t tps = 10000000;
  // File times count ticks of 100 nanoseconds from 1601, and this is the tick count at the start
  // of 1970.
  const std::uint64_t epoch = 11644473600ULL * tps;
  EXPECT_EQ(System_win::secondsOf(epoch), 0);
  // The fraction is dropped.
  EXPECT_EQ(System_win::secondsOf(epoch + 19 * tps / 10), 1);
  // One tick short of the next second still belongs to the second before it, so the conversion
  // does not round.
  EXPECT_EQ(System_win::secondsOf(epoch + 1000000000ULL * tps + 9999999), 1000000000);
  // Before 1970: negative seconds, not a wrapped unsigned count.
  EXPECT_EQ(System_win::secondsOf(epoch - 86400 * tps), -86400);
  std::uint64_t t = 0;
  ASSERT_TRUE(System_win::ticksOf(1.9, t));
  EXPECT_EQ(t, epoch + tps);
  // The fraction is cut toward zero and not downward: -86400.5 gives -86400 seconds, where
  // rounding down would give -86401.
  ASSERT_TRUE(System_win::ticksOf(-86400.5, t));
  EXPECT_EQ(t, epoch - 86400 * tps);
  // These have no tick count: NaN and infinity are not numbers of seconds, -1e13 lies before 1601,
  // and 1e13 seconds would need about 1e20 ticks, more than 64 bits hold. The range must be
  // checked before the cast, since converting such a double to an integer is undefined.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity(), -1e13, 1e13})
    EXPECT_FALSE(System_win::ticksOf(bad, t)) << bad;
}

// Creat with Excl takes precedence over Trunc, so an existing file is refused and not emptied.
// Permissions count when Creat is given: 0444 then makes the file read-only, but has no effect on
// a plain append. Append is reported as a separate flag beside the ordinary write access, and
// without an access flag the requested access is 0.
TEST(SystemWinRules, OpenDisposition) {
  using F = System::OpenFlag;
  const struct {
    std::vector<F> flags;
    int perm;
    DWORD access, disposition, attributes;
    bool append;
  } cases[] = {
      {{F::RdOnly}, 0, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, false},
      {{F::WrOnly, F::Creat, F::Excl},
       0644,
       GENERIC_WRITE,
       CREATE_NEW,
       FILE_ATTRIBUTE_NORMAL,
       false},
      {{F::WrOnly, F::Creat, F::Trunc},
       0644,
       GENERIC_WRITE,
       CREATE_ALWAYS,
       FILE_ATTRIBUTE_NORMAL,
       false},
      {{F::RdWr, F::Trunc},
       0,
       GENERIC_READ | GENERIC_WRITE,
       TRUNCATE_EXISTING,
       FILE_ATTRIBUTE_NORMAL,
       false},
      {{F::WrOnly, F::Creat}, 0444, GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_READONLY, false},
      {{F::WrOnly, F::Append}, 0444, GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, true},
      {{F::Creat, F::Excl, F::Trunc}, 0600, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, false},
      {{F::NonBlock}, 0, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, false},
  };
  for (const auto& c : cases) {
    System_win::OpenRequest r = System_win::openRequest(c.flags, c.perm);
    EXPECT_EQ(r.access, c.access);
    EXPECT_EQ(r.disposition, c.disposition);
    EXPECT_EQ(r.attributes, c.attributes);
    EXPECT_EQ(r.append, c.append);
  }
}

TEST(SystemWinRules, RenameRetriesOnSharingViolations) {
  std::vector<DWORD> sleeps;
  int attempts = 0;
  // The pause is passed in as a function, so the test records the waits instead of spending them.
  auto sleep = [&](DWORD ms) { sleeps.push_back(ms); };
  DWORD e = System_win::moveWithRetries(
      [&]() -> DWORD {
        attempts++;
        return ERROR_SHARING_VIOLATION;
      },
      sleep);
  EXPECT_EQ(e, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(attempts, 8);
  // Eight attempts have seven pauses between them, each double the last, 1270 milliseconds in all.
  // There is no pause after the last attempt, and its error is what the caller gets.
  EXPECT_EQ(sleeps, (std::vector<DWORD>{10, 20, 40, 80, 160, 320, 640}));

  // Denied access retries too; success ends the retries.
  attempts = 0;
  sleeps.clear();
  e = System_win::moveWithRetries(
      [&]() -> DWORD { return ++attempts < 3 ? ERROR_ACCESS_DENIED : 0; }, sleep);
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(sleeps, (std::vector<DWORD>{10, 20}));

  // Any other error at once.
  attempts = 0;
  sleeps.clear();
  e = System_win::moveWithRetries(
      [&]() -> DWORD {
        attempts++;
        return ERROR_FILE_NOT_FOUND;
      },
      sleep);
  EXPECT_EQ(e, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(sleeps.empty());
}

// Gives each test an empty directory of its own and removes it afterwards. The choice between the
// Unicode and the byte-string implementation is shared by the whole process, so a test that
// depends on the dispatcher's choice sets it itself.
class SystemWin : public ::testing::Test {
 protected:
  // The random suffix keeps test processes that run at the same time out of each other's
  // directories.
  void SetUp() override {
    std::random_device rd;
    dir_ = (fs::temp_directory_path() / ("parivo-win-" + std::to_string(rd()))).string();
    fs::create_directory(dir_);
  }
  void TearDown() override {
    // The switch outlives the fixture, so it is put back before the next test can see it.
    System_impl::setUnicodeEncoding(false);
    // Read-only files and directories, and paths too long for the
    // ordinary form, are removed through the extended form.
    removeTree(System_win::extendedPath(dir_));
  }
  // The path must already be in the extended form. Children are appended with a backslash and are
  // not converted again, as a second conversion would spoil the prefix. Read-only attributes are
  // cleared first because the system refuses to delete such entries. Failures are ignored, so one
  // stubborn entry does not stop the rest of the cleanup.
  static void removeTree(const std::string& p) {
    std::wstring w = WinUtil::utf16(p);
    ::SetFileAttributesW(w.c_str(), FILE_ATTRIBUTE_NORMAL);
    WIN32_FIND_DATAW data;
    HANDLE h = ::FindFirstFileW((w + L"\\*").c_str(), &data);
    // The search handle keeps the directory open, so it is closed before the directory itself is
    // removed.
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring n = data.cFileName;
        // In a do-while loop continue goes to the condition, so the search still moves on.
        // Following these two entries would recurse without end or climb out of the directory.
        if (n == L"." || n == L"..") continue;
        std::string child = p + "\\" + WinUtil::fromUtf16(n);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          removeTree(child);
        } else {
          std::wstring wc = WinUtil::utf16(child);
          ::SetFileAttributesW(wc.c_str(), FILE_ATTRIBUTE_NORMAL);
          ::DeleteFileW(wc.c_str());
        }
      } while (::FindNextFileW(h, &data));
      ::FindClose(h);
    }
    ::RemoveDirectoryW(w.c_str());
  }
  std::string path(const std::string& name) const { return dir_ + "\\" + name; }
  // Goes to the interface directly, without the dispatcher and the choice it makes.
  static System::FullOps& ops() { return System::ops(); }

  // Takes the interface as a parameter so that the same steps can run against the Unicode
  // interface and the dispatcher. An existing file is emptied first.
  void writeFile(System::ReplicaOps& o, const std::string& p, const std::string& data) {
    auto out = o.open_out_gen(
        {ChannelOpenFlag::WrOnly, ChannelOpenFlag::Create, ChannelOpenFlag::Trunc}, 0644, p);
    out->output(data);
    // Closing writes out what is buffered and releases the file, which the tests then measure,
    // rename or delete.
    out->close();
  }
  // The names come in the order the system gives them, so a test that expects more than one has to
  // sort them.
  std::vector<std::string> listing(System::ReplicaOps& o, const std::string& d) {
    System::DirHandle h = o.opendir(d);
    std::vector<std::string> names;
    for (;;) {
      // The end of a directory is reported as an exception and not as an empty name. Any other
      // failure leaves the loop and fails the test.
      try {
        std::string n = h.readdir();
        if (n != "." && n != "..") names.push_back(n);
      } catch (const Failure::EndOfFile&) {
        break;
      }
    }
    h.closedir();
    return names;
  }

  std::string dir_;
};

// Wine's ntdll exports this function and the one of Windows does not. The library is loaded in
// every process, so looking it up takes no reference that would need to be released.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A name with Latin, CJK and a character outside the basic plane.
const std::string kName = "caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80";

TEST_F(SystemWin, NonAsciiNamesRoundTrip) {
  System_impl::setUnicodeEncoding(true);
  System_impl::Dispatcher& replica = System_impl::dispatcher();
  // The first pass calls the Unicode interface directly, the second goes through the dispatcher
  // with the Unicode choice on. Each pass must leave the directory empty, since the next one
  // expects to list exactly one name. The casts give both pointers the one type the list needs.
  for (System::ReplicaOps* o :
       {static_cast<System::ReplicaOps*>(&ops()), static_cast<System::ReplicaOps*>(&replica)}) {
    std::string p = path(kName), q = path(kName + "-2");
    writeFile(*o, p, "data");
    EXPECT_EQ(listing(*o, dir_), std::vector<std::string>{kName});
    System::Stats s = o->stat(p);
    EXPECT_EQ(s.size, 4);
    EXPECT_EQ(s.kind, System::FileKind::Regular);
    o->rename(p, q);
    EXPECT_FALSE(o->file_exists(p));
    EXPECT_EQ(listing(*o, dir_), std::vector<std::string>{kName + "-2"});
    o->unlink(q);
    EXPECT_TRUE(listing(*o, dir_).empty());
    o->mkdir(p, 0755);
    EXPECT_EQ(o->stat(p).kind, System::FileKind::Directory);
    o->rmdir(p);
  }
  // The system sees the same name in UTF-16.
  writeFile(ops(), path(kName), "x");
  // Writing and listing through the same interface could hide an error made alike in both
  // directions, so the name is read here by the standard library.
  bool found = false;
  for (const auto& e : fs::directory_iterator(dir_))
    found = found || e.path().filename().wstring() == L"caf\u00e9-\u65e5\u672c-\U0001F600";
  EXPECT_TRUE(found);
}

TEST_F(SystemWin, InvalidUtf8IsRefusedWithItsText) {
  // The byte 0xFF occurs nowhere in valid UTF-8.
  std::string bad = path("bad\xff");
  // Compares the whole message. A failure of another type is not caught here and fails the test.
  auto expectIo = [](auto f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no failure, expected " << text;
    } catch (const Failure::IoError& e) {
      EXPECT_EQ(e.message(), text);
    }
  };
  std::string pathText = "The file path '" + bad + "' is not encoded in Unicode.";
  expectIo([&] { ops().stat(bad); }, pathText);
  expectIo([&] { ops().unlink(bad); }, pathText);
  expectIo([&] { ops().opendir(bad); }, pathText);
  // The source does not exist, yet the failure names the target: both paths are converted before
  // the move is tried.
  expectIo([&] { ops().rename(path("ok"), bad); }, pathText);
  expectIo([&] { ops().open_in_bin(bad); }, pathText);
  // Environment names and values are reported as a text and not as a file path, and this message
  // has no full stop.
  expectIo([&] { ops().putenv("PARIVO_BAD", "x\xff"); },
           "The text 'x\xff' is not encoded in Unicode");
  expectIo([&] { ops().getenv("PARIVO_\xc3"); },
           "The text 'PARIVO_\xc3' is not encoded in Unicode");
}

TEST_F(SystemWin, StatPermissionsTimesAndFileIndices) {
  std::string f = path("f"), d = path("d");
  writeFile(ops(), f, "abc");
  ops().mkdir(d, 0700);
  // The permissions asked for at creation are not kept. They are derived from the read-only
  // attribute, so a writable file reads as 0666 after 0644, and a writable directory as 0777 after
  // 0700.
  EXPECT_EQ(ops().stat(f).perm, 0666);
  EXPECT_EQ(ops().stat(d).perm, 0777);
  ops().chmod(f, 0444);
  ops().chmod(d, 0555);
  EXPECT_EQ(ops().stat(f).perm, 0444);
  // Wine keeps no read-only attribute on directories.
  if (!underWine()) {
    EXPECT_EQ(ops().stat(d).perm, 0555);
  }
  EXPECT_EQ(ops().lstat(d).kind, System::FileKind::Directory);
  // A mode with write permission clears the read-only attribute again, and 0644 comes back as
  // 0666.
  ops().chmod(f, 0644);
  EXPECT_EQ(ops().stat(f).perm, 0666);

  // Modified 1.9 seconds past a whole second: the whole second.
  {
    // The handle is opened without sharing, so the block closes it before the file is used again.
    HANDLE h = ::CreateFileW(WinUtil::utf16(f).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::uint64_t t = (11644473600ULL + 1000000000ULL) * 10000000ULL + 19000000ULL;
    // The tick count is split into its low and high 32 bits, the layout FILETIME has.
    FILETIME ft{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
    ::CloseHandle(h);
  }
  EXPECT_EQ(ops().stat(f).mtime, (System::FileTime{1000000001, 0}));

  // What this system gives as file indices, for the record.
  HANDLE h = ::CreateFileW(WinUtil::utf16(f).c_str(), 0, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(::GetFileInformationByHandle(h, &info));
  ::CloseHandle(h);
  // The indices depend on the file system, so they are printed and not compared with constants.
  std::printf("file index high=0x%08lx low=0x%08lx volume=0x%08lx -> ino=%lld dev=%lld\n",
              info.nFileIndexHigh, info.nFileIndexLow, info.dwVolumeSerialNumber,
              static_cast<long long>(ops().stat(f).ino), static_cast<long long>(ops().stat(f).dev));
  // The expected number is computed from what the system reports for this very file. inodeOf can
  // be negative, and the cast wraps it to the unsigned type that stat uses.
  EXPECT_EQ(ops().stat(f).ino, static_cast<std::uint64_t>(
                                   System_win::inodeOf(info.nFileIndexHigh, info.nFileIndexLow)));
  EXPECT_TRUE(ops().hasInodeNumbers());
  EXPECT_FALSE(System_generic::impl().hasInodeNumbers());
}

TEST_F(SystemWin, UtimesSetsWholeSecondsOrNow) {
  std::string f = path("f");
  writeFile(ops(), f, "");
  // The access time comes first and the modification time second. The two values differ so that a
  // swap would show.
  ops().utimes(f, 1234567890.75, 1000000000.9);
  EXPECT_EQ(ops().stat(f).mtime, (System::FileTime{1000000000, 0}));
  EXPECT_EQ(ops().stat(f).atime, (System::FileTime{1234567890, 0}));
  // Both in [0, 1): the current time for both.
  std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  ops().utimes(f, 0.5, 0.25);
  std::int64_t after = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t m = ops().stat(f).mtime.sec;
  // One second of slack on either side allows for dropped fractions and for two clocks that may
  // not turn over at the same moment.
  EXPECT_GE(m, before - 1);
  EXPECT_LE(m, after + 1);
  // A directory cannot be opened for its times.
  ops().mkdir(path("d"), 0755);
  // The value 5 lies outside the range that means the current time, so this takes the path of
  // explicit times.
  EXPECT_THROW(ops().utimes(path("d"), 5, 5), Failure::SyscallError);
}

TEST_F(SystemWin, CanSetTime) {
  std::string f = path("ro"), g = path("rw");
  writeFile(ops(), f, "");
  writeFile(ops(), g, "");
  ops().chmod(f, 0444);
  // The two implementations differ on a read-only file: the byte-string one says no, the Unicode
  // one yes. A writable file is accepted by both.
  EXPECT_FALSE(System_generic::impl().canSetTime(f));
  EXPECT_TRUE(System_generic::impl().canSetTime(g));
  EXPECT_TRUE(ops().canSetTime(f));
  EXPECT_TRUE(ops().canSetTime(g));
}

TEST_F(SystemWin, Listings) {
  // A wildcard anywhere is refused at once.
  try {
    // Taken as a search pattern, this text would match the test directory itself, so a listing
    // could seem to succeed for a directory that does not exist.
    ops().opendir(dir_ + "*");
    ADD_FAILURE();
  } catch (const Failure::SyscallError& e) {
    EXPECT_EQ(e.error().kind, Failure::ErrorKind::Enoent);
    EXPECT_EQ(e.function(), "opendir");
  }
  EXPECT_THROW(ops().opendir(path("a?b")), Failure::SyscallError);
  // A missing directory is a failure, never an empty listing.
  EXPECT_THROW(ops().opendir(path("none")), Failure::SyscallError);
  // The system has separate errors for a missing last component and a missing parent, and both
  // must surface as a failure.
  EXPECT_THROW(ops().opendir(path("none\\deeper")), Failure::SyscallError);
  writeFile(ops(), path("a"), "");
  writeFile(ops(), path("b"), "");
  auto names = listing(ops(), dir_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ops().file_exists(path("a")));
  EXPECT_FALSE(ops().file_exists(path("none")));
  // A regular file in the middle of a path means that the path does not exist, and is not reported
  // as a failure.
  EXPECT_FALSE(ops().file_exists(path("a\\below")));
}

TEST_F(SystemWin, EnvironmentAndCommandLine) {
  ops().putenv("PARIVO_WIN_VAR", kName);
  // The value includes a character that takes two UTF-16 units, so it tests the conversion in both
  // directions.
  EXPECT_EQ(ops().getenv("PARIVO_WIN_VAR"), kName);
  // Unset and empty read the same.
  ops().putenv("PARIVO_WIN_VAR", "");
  EXPECT_THROW(ops().getenv("PARIVO_WIN_VAR"), Failure::NotFound);
  EXPECT_THROW(ops().getenv("PARIVO_SURELY_UNSET"), Failure::NotFound);
  auto av = ops().argv();
  ASSERT_FALSE(av.empty());
  // The test program comes first, whatever it is named on this platform.
  EXPECT_NE(av[0].find("_test"), std::string::npos) << av[0];
}

TEST_F(SystemWin, CurrentDirectory) {
  // The current directory belongs to the whole process. It is restored below because the system
  // will not remove a directory that is in use as one, which would defeat the cleanup.
  std::string before = ops().getcwd();
  ops().chdir(dir_);
  std::string now = ops().getcwd();
  // The temporary directory may be spelled in a short form or reached through a link, so the
  // canonical path is compared.
  EXPECT_EQ(fs::path(now), fs::canonical(dir_));
  EXPECT_TRUE(now[0] >= 'A' && now[0] <= 'Z') << now;
  ops().chdir(before);
  try {
    ops().chdir(path("none"));
    ADD_FAILURE();
  } catch (const Failure::IoError& e) {
    // Searching backwards from position 0 tests for a prefix. The rest of the message is left
    // open, as the system's own wording can depend on its language.
    EXPECT_EQ(e.message().rfind(path("none") + ": ", 0), 0u) << e.message();
  }
}

TEST_F(SystemWin, UnsupportedOperations) {
  // The plus sign turns each lambda into a plain function pointer, which gives the three of them
  // the common type the list needs.
  for (auto f : {+[] { System::ops().symlink("a", "b"); }, +[] { System::ops().readlink("a"); },
                 +[] { System::ops().chown("a", 1, 1); }}) {
    try {
      f();
      ADD_FAILURE();
    } catch (const Failure::SyscallError& e) {
      EXPECT_EQ(e.error().kind, Failure::ErrorKind::Enosys);
      // The argument is empty, although the calls were given a path.
      EXPECT_EQ(e.arg(), "");
    }
  }
}

TEST_F(SystemWin, HardLinksAndReplacingRenames) {
  std::string a = path("a"), b = path("b");
  writeFile(ops(), a, "first");
  ops().link(a, b);
  EXPECT_EQ(ops().stat(a).nlink, 2u);
  try {
    ops().link(a, b);
    ADD_FAILURE();
  } catch (const Failure::SyscallError& e) {
    EXPECT_EQ(e.error().kind, Failure::ErrorKind::Eexist);
    // The failure names the existing file and not the link that could not be made.
    EXPECT_EQ(e.arg(), a);
  }
  // Both names share one content here. Writing through the second name without removing it first
  // would change the first file as well.
  ops().unlink(b);
  writeFile(ops(), b, "second");
  // The target exists, and the rename replaces it without a separate delete.
  ops().rename(b, a);
  EXPECT_FALSE(ops().file_exists(b));
  auto in = ops().open_in_bin(a);
  EXPECT_EQ(in->inputLine(), "second");
}

// Nothing the interface opens is inherited by a child process.
TEST_F(SystemWin, HandlesAreNotInheritable) {
  writeFile(ops(), path("f"), "x");
  Channel::OwnedFd fd = ops().openfile(path("f"), {System::OpenFlag::RdOnly}, 0);
  DWORD flags = 0;
  // Inheritance is a property of the system handle, so the descriptor is mapped back to it.
  ASSERT_TRUE(::GetHandleInformation(WinUtil::handleOf(fd.get()), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  // A child's pipes: the program's ends are not inherited either.
  auto proc = ops().open_process_full("exit 0");
  EXPECT_EQ(ops().close_process_full(std::move(proc)).code, 0);
}

TEST_F(SystemWin, CommandsThroughTheInterpreter) {
  auto in = ops().open_process_in("echo hi");
  // The interpreter ends its lines with a carriage return and a line feed, and reading a line
  // removes just the line feed.
  EXPECT_EQ(in->out->inputLine(), "hi\r");
  EXPECT_GT(in->pid(), 0);
  EXPECT_EQ(ops().close_process_in(std::move(in)).code, 0);
  auto st = ops().close_process_in(ops().open_process_in("exit 7"));
  EXPECT_EQ(st, (System::ProcessStatus{System::ProcessStatus::Kind::Exited, 7}));
  // Through all three channels.
  auto full = ops().open_process_full("more & echo err 1>&2");
  full->in->output("through the pipe\n");
  // The command reads until the end of its input, so the pipe must be closed before its output is
  // awaited. Otherwise both sides could wait for each other.
  full->in->close();
  EXPECT_EQ(full->out->inputLine(), "through the pipe");
  // The blank before the redirection is part of what echo prints, hence the space before the
  // carriage return.
  EXPECT_EQ(full->err->inputLine(), "err \r");
  EXPECT_EQ(ops().close_process_full(std::move(full)).code, 0);
  // Dropped without a wait: nothing is left open.
  ops().open_process_in("echo dropped");

  // Without an interpreter.
  std::vector<wchar_t> saved(32768);
  // The length is 0 when the variable is not set, and then there is nothing to put back at the
  // end.
  DWORD n = ::GetEnvironmentVariableW(L"COMSPEC", saved.data(), 32768);
  ::SetEnvironmentVariableW(L"COMSPEC", nullptr);
  try {
    // The interpreter is looked up when the command is started, so removing the variable takes
    // effect at once. The failure carries the command as its argument.
    ops().open_process_in("echo hi");
    ADD_FAILURE();
  } catch (const Failure::SyscallError& e) {
    EXPECT_EQ(e.error().kind, Failure::ErrorKind::Enoexec);
    EXPECT_EQ(e.function(), "open_proc");
    EXPECT_EQ(e.arg(), "echo hi");
  }
  // Later commands in this process need the interpreter, so the variable is restored.
  if (n > 0) ::SetEnvironmentVariableW(L"COMSPEC", saved.data());
}

TEST_F(SystemWin, DispatcherChoosesAtEveryCall) {
  // The reference is taken once and used under both settings. A dispatcher that fixed its choice
  // when it was obtained would fail the second half.
  System_impl::Dispatcher& d = System_impl::dispatcher();
  // A name that is not UTF-8 reaches the byte-string implementation.
  std::string p = path("n\xe9");
  System_impl::setUnicodeEncoding(false);
  writeFile(d, p, "x");
  EXPECT_EQ(d.stat(p).size, 1);
  System_impl::setUnicodeEncoding(true);
  try {
    d.stat(p);
    ADD_FAILURE();
  } catch (const Failure::IoError& e) {
    EXPECT_EQ(e.message(), "The file path '" + p + "' is not encoded in Unicode.");
  }
  // Replica paths may be long: the extended form takes them.
  std::string longDir = dir_;
  // Six levels of 61 characters each, separator included, add 366 characters, which is beyond the
  // 260 of an ordinary path.
  for (int i = 0; i < 6; i++) longDir += "\\" + std::string(60, static_cast<char>('a' + i));
  std::string cur = dir_;
  for (int i = 0; i < 6; i++) {
    // The directories are made one level at a time, since each needs an existing parent. After the
    // last round the path equals the long one built above.
    cur += "\\" + std::string(60, static_cast<char>('a' + i));
    d.mkdir(cur, 0755);
  }
  writeFile(d, longDir + "\\f", "deep");
  EXPECT_EQ(d.stat(longDir + "\\f").size, 4);
}

}  // namespace

namespace {

std::string hexOf(const std::string& s) {
  std::string out;
  char b[4];
  // The bytes are read as unsigned. A signed one such as 0xED would be extended to an int and
  // print as ffffffed, which the buffer would cut short.
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

TEST(SystemWinText, Utf8AndUtf16AtTheSeam) {
  // Valid texts round-trip, a pair of surrogates becomes one character.
  for (const char* t :
       {"", "plain", "caf\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) {
    std::wstring w;
    ASSERT_TRUE(WinUtil::toUtf16(t, w)) << t;
    EXPECT_EQ(WinUtil::fromUtf16(w), t);
  }
  std::wstring w;
  ASSERT_TRUE(WinUtil::toUtf16("\xf0\x9f\x98\x80", w));
  // U+1F600 lies above the basic plane: four bytes in UTF-8 and the two units D83D and DE00 in
  // UTF-16.
  EXPECT_EQ(w, std::wstring(L"\xd83d\xde00"));
  // A lone surrogate of a name on disk keeps its three-byte form, so the
  // name can be given back to the system.
  const wchar_t lone[] = {0xD800, L'a', 0xDC01};
  std::string u = WinUtil::fromUtf16(lone, 3);
  // D800 becomes ed a0 80, the letter stays 61, and DC01 becomes ed b0 81. The two halves are not
  // joined because the letter stands between them.
  EXPECT_EQ(hexOf(u), "eda08061edb081");
  ASSERT_TRUE(WinUtil::toUtf16(u, w));
  EXPECT_EQ(w, std::wstring(lone, 3));
  // Malformed UTF-8 is refused.
  for (const char* bad : {"\xff", "\xc0\x80", "\xc1\xbf", "\xe0\x80\x80", "\xf0\x80\x80\x80",
                          "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xe6\x97", "a\x80", "\xc3"}) {
    // The list covers a byte that cannot occur, overlong forms such as c0 80, values above
    // U+10FFFF such as f4 90 80 80, sequences cut short and a stray continuation byte. They are
    // printed in hexadecimal because the raw bytes are not readable text.
    EXPECT_FALSE(WinUtil::toUtf16(bad, w)) << hexOf(bad);
  }
  // NUL is valid UTF-8 but would end the string early in a system call. The length is given
  // explicitly, as the literal would otherwise stop at the NUL.
  EXPECT_FALSE(WinUtil::toUtf16(std::string("a\0b", 3), w));
}

TEST(SystemWinText, NulIsRefusedBeforeAnyCall) {
  std::string p = std::string("C:\\x\0y", 6);
  try {
    // Passed on as it is, this path would be cut at the NUL and the call would try to delete
    // "C:\x", a different file.
    System::ops().unlink(p);
    ADD_FAILURE();
  } catch (const Failure::SyscallError& e) {
    EXPECT_EQ(e.error().kind, Failure::ErrorKind::Einval);
    EXPECT_EQ(e.function(), "unlink");
  }
  EXPECT_THROW(System::ops().getenv(std::string("A\0B", 3)), Failure::SyscallError);
}

}  // namespace
