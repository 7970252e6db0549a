// The system interface through System::ops() and the replica dispatcher:
// stat records, listings with names that are not UTF-8, files, links, the
// environment, the path rules and child processes.
#include "system/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pbase/util.h"
#include "system/digest.h"
#include "system/dirat.h"
#include "system/failure.h"
#include "system/system_generic.h"
#include "system/system_impl.h"
#include "test_support.h"

namespace fs = std::filesystem;
using System::ChannelOpenFlag;
using System::FileKind;

namespace {

// Gives each test its own scratch directory, with helpers that go through the interface under test
// rather than the standard library.
class SystemTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Creates the file or empties an existing one, then closes it so a following stat or read sees
  // all the data.
  void writeFile(const std::string& p, const std::string& data) {
    auto out = ops().open_out_gen({ChannelOpenFlag::WrOnly, ChannelOpenFlag::Create,
                                   ChannelOpenFlag::Trunc, ChannelOpenFlag::Binary},
                                  0644, p);
    out->output(data);
    out->close();
  }
  std::string readFile(const std::string& p) {
    auto in = ops().open_in_bin(p);
    std::string s = TestSupport::readAll(*in);
    in->close();
    return s;
  }
  // Sorted because a directory is read in no fixed order. The result includes the . and ..
  // entries.
  std::vector<std::string> listing(const std::string& d) {
    return TestSupport::sortedNames(ops().opendir(d));
  }
  static System::FullOps& ops() { return System::ops(); }

  TestSupport::ScratchDir scratch_{"parivo-system-"};
  // Initialised from scratch_, so it has to be declared after it.
  const std::string dir_ = scratch_.path();
};

// The failure a call raised, as (kind name, function, argument).
template <typename F>
std::string syscallFailure(F&& f) {
  // Only system-call failures are turned into text; exceptions of other types reach the test
  // framework.
  try {
    f();
  } catch (const Failure::SyscallError& e) {
    return std::string(Failure::kindName(e.error().kind)) + " " + e.function() + "(" + e.arg() +
           ")";
  }
  // A call that succeeds yields this text, so a comparison with an expected failure prints
  // something readable.
  return "no failure";
}

// One escaping for display serves paths, protocol bytes and typed keys.
TEST(SystemEscaped, EveryKindOfByte) {
  // A control or high byte becomes a backslash and three decimal digits: 0x7f gives \127 and 0xff
  // gives \255. Strings with such bytes are given explicit lengths so that a NUL does not end them
  // early.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\"\\\n\t\r\b", "a\\\"\\\\\\n\\t\\r\\b"},
      {std::string("\x01\x7f\xff", 3), "\\001\\127\\255"},
      {std::string("\0x", 2), "\\000x"},
      {"~ ", "~ "},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(System_generic::escaped(in), out);
    // The debug form of a path has to agree with the general escaping byte for byte.
    EXPECT_EQ(System_generic::impl().fspathToDebugString(in), out);
  }
}

TEST_F(SystemTest, StatOfAFile) {
  PV_POSIX_ONLY("permission bits, inode numbers and sub-second times of POSIX stat");
  std::string f = path("file");
  writeFile(f, "hello");
  ops().chmod(f, 0640);
  // The fractions .25 and .5 are exact in binary, so the nanosecond fields can be compared for
  // equality: .25 becomes 250000000.
  ops().utimes(f, 1000000000.25, 1600000000.5);
  System::Stats s = ops().stat(f);
  EXPECT_EQ(s.kind, FileKind::Regular);
  EXPECT_EQ(s.size, 5);
  EXPECT_EQ(s.perm, 0640);
  EXPECT_EQ(s.nlink, 1u);
  EXPECT_NE(s.ino, 0u);
  // A file and the directory holding it are on the same device.
  EXPECT_EQ(s.dev, ops().stat(dir_).dev);
  EXPECT_EQ(s.atime, (System::FileTime{1000000000, 250000000}));
  EXPECT_EQ(s.mtime, (System::FileTime{1600000000, 500000000}));
  EXPECT_DOUBLE_EQ(s.mtime.toDouble(), 1600000000.5);
  // utimes cannot set the change time; the system stamps it with the current time, which is later
  // than the mtime given above.
  EXPECT_GT(s.ctime.sec, 1600000000);
  EXPECT_EQ(ops().lstat(f).ino, s.ino);
  // Times before the epoch keep a non-negative fraction.
  ops().utimes(f, -1.75, -0.5);
  s = ops().stat(f);
  // The seconds are rounded down and the fraction counts up from there: -1.75 is -2 plus .25, and
  // -0.5 is -1 plus .5.
  EXPECT_EQ(s.atime, (System::FileTime{-2, 250000000}));
  EXPECT_EQ(s.mtime, (System::FileTime{-1, 500000000}));
  // Times no file can carry are refused, and the file keeps its times.
  for (double bad : {1e300, -1e300, std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::infinity()}) {
    // Each bad value is tried as modification time here and as access time in the next check, with
    // a valid 0 in the other position.
    EXPECT_EQ(syscallFailure([&] { ops().utimes(f, 0.0, bad); }), "EINVAL utimes(" + f + ")");
    EXPECT_EQ(syscallFailure([&] { ops().utimes(f, bad, 0.0); }), "EINVAL utimes(" + f + ")");
  }
  // Still the -0.5 set before the loop; had a refused call been applied in part, the valid 0 would
  // show here.
  EXPECT_EQ(ops().stat(f).mtime, (System::FileTime{-1, 500000000}));
}

// Whether anything is there, without a failure for a path that is not:
// nothing for a missing name and for a path through a file, the entry's
// record (a link's own) otherwise; the dispatcher answers the same.
TEST_F(SystemTest, LstatIfExistsAnswersNothingForAMissingPath) {
  writeFile(path("f"), "12345");
  // Runs the same checks on the implementation and on the dispatcher, so whatever a pass creates
  // must be gone before the next one.
  for (System::ReplicaOps* o :
       {static_cast<System::ReplicaOps*>(&ops()),
        static_cast<System::ReplicaOps*>(&System_impl::dispatcher())}) {
    std::optional<System::Stats> s = o->lstatIfExists(path("f"));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->kind, FileKind::Regular);
    EXPECT_EQ(s->size, 5);
    EXPECT_EQ(s->ino, ops().lstat(path("f")).ino);
    EXPECT_FALSE(o->lstatIfExists(path("missing")).has_value());
    // Here the parent is missing too, not just the last component.
    EXPECT_FALSE(o->lstatIfExists(path("missing/below")).has_value());
#ifndef _WIN32
    // The path runs through a regular file, which the system reports as ENOTDIR rather than
    // ENOENT; both count as nothing there.
    EXPECT_FALSE(o->lstatIfExists(path("f/below")).has_value());
    ops().symlink("nowhere", path("dangling"));
    std::optional<System::Stats> l = o->lstatIfExists(path("dangling"));
    ASSERT_TRUE(l.has_value());
    // The target does not exist, so an answer at all shows that the link itself was examined.
    EXPECT_EQ(l->kind, FileKind::Link);
    // Without this the second pass would fail with EEXIST when it creates the link again.
    ops().unlink(path("dangling"));
#endif
  }
}

// The same asked of a held directory's entry: the record the path's lstat
// gives (the entry's own), nothing for a missing name, through the
// dispatcher and the implementation alike.
TEST_F(SystemTest, LstatIfExistsOfAHeldDirectorysEntry) {
  writeFile(path("f"), "12345");
  ops().mkdir(path("sub"), 0700);
  // Entries are looked up below relative to this held directory, by name instead of by full path.
  System::DirAt d = System::DirAt::open(dir_);
  for (System::ReplicaOps* o :
       {static_cast<System::ReplicaOps*>(&ops()),
        static_cast<System::ReplicaOps*>(&System_impl::dispatcher())}) {
    std::optional<System::Stats> s = o->lstatIfExistsAt(d, "f");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->kind, FileKind::Regular);
    EXPECT_EQ(s->size, 5);
    // Taken by full path for comparison: both ways must describe the same file with the same times
    // and mode.
    System::Stats byPath = ops().lstat(path("f"));
    EXPECT_EQ(s->ino, byPath.ino);
    EXPECT_EQ(s->mtime, byPath.mtime);
    EXPECT_EQ(s->perm, byPath.perm);
    std::optional<System::Stats> sub = o->lstatIfExistsAt(d, "sub");
    ASSERT_TRUE(sub.has_value());
    EXPECT_EQ(sub->kind, FileKind::Directory);
    EXPECT_FALSE(o->lstatIfExistsAt(d, "missing").has_value());
    std::vector<std::string> names = o->namesAt(d);
    // The order of the names is not fixed. Unlike opendir, namesAt leaves out the . and ..
    // entries, so only the two created here are expected.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f", "sub"}));
#ifndef _WIN32
    EXPECT_FALSE(o->lstatIfExistsAt(d, "f/below").has_value());
    ops().symlink("nowhere", path("dangling"));
    std::optional<System::Stats> l = o->lstatIfExistsAt(d, "dangling");
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->kind, FileKind::Link);
    // Removed before the next pass, which expects exactly f and sub and creates this link again.
    ops().unlink(path("dangling"));
#endif
  }
}

TEST_F(SystemTest, StatOfADirectory) {
  PV_POSIX_ONLY("permission bits and link counts of POSIX directories");
  std::string d = path("sub");
  ops().mkdir(d, 0700);
  System::Stats s = ops().stat(d);
  EXPECT_EQ(s.kind, FileKind::Directory);
  EXPECT_EQ(s.perm, 0700);
  // Traditionally a directory has one link from its parent and one from its own . entry; more are
  // allowed for.
  EXPECT_GE(s.nlink, 2u);
  EXPECT_EQ(syscallFailure([&] { ops().mkdir(d, 0700); }), "EEXIST mkdir(" + d + ")");
  // Gives the directory an entry so that rmdir has to refuse it; after the unlink below the same
  // call succeeds.
  writeFile(d + "/x", "");
  EXPECT_EQ(syscallFailure([&] { ops().rmdir(d); }), "ENOTEMPTY rmdir(" + d + ")");
  ops().unlink(d + "/x");
  ops().rmdir(d);
  EXPECT_FALSE(ops().file_exists(d));
}

TEST_F(SystemTest, StatOfASymbolicLink) {
  PV_POSIX_ONLY("symbolic links");
  writeFile(path("target-file"), "hello");
  std::string l = path("link");
  // The target is relative and is resolved from the link's directory, not from the working
  // directory.
  ops().symlink("target-file", l);
  EXPECT_EQ(ops().readlink(l), "target-file");
  System::Stats ls = ops().lstat(l);
  EXPECT_EQ(ls.kind, FileKind::Link);
  EXPECT_EQ(ls.size, 11);  // the length of the target text
  System::Stats s = ops().stat(l);
  EXPECT_EQ(s.kind, FileKind::Regular);
  EXPECT_EQ(s.size, 5);
  // The link and its target are separate files, so the two records must carry different inodes.
  EXPECT_NE(s.ino, ls.ino);

  // A dangling link: lstat sees it, stat fails, file_exists follows it.
  std::string dangling = path("dangling");
  ops().symlink("nowhere", dangling);
  EXPECT_EQ(ops().lstat(dangling).kind, FileKind::Link);
  EXPECT_EQ(syscallFailure([&] { ops().stat(dangling); }), "ENOENT stat(" + dangling + ")");
  // A dangling link counts as missing because the question is about its target.
  EXPECT_FALSE(ops().file_exists(dangling));

  // Long targets are read whole.
  std::string longTarget(1000, 'a');
  // No file needs to exist under that name, since a link stores its target as plain text.
  ops().symlink(longTarget, path("long"));
  EXPECT_EQ(ops().readlink(path("long")), longTarget);
  // Reading a regular file as a link is an invalid argument to the system, not a missing file.
  EXPECT_EQ(syscallFailure([&] { ops().readlink(path("target-file")); }),
            "EINVAL readlink(" + path("target-file") + ")");
}

TEST_F(SystemTest, NonUtf8NameCreatedListedRemoved) {
  PV_POSIX_ONLY("names that are not UTF-8 (the Windows interface refuses them)");
  // None of the high bytes here forms a valid UTF-8 sequence, so decoding or replacing them
  // anywhere would change the name.
  const std::string name = "caf\xe9-\xff\xfe\x80";
  std::string p = path(name);
  writeFile(p, "latin-1 name");
  // The name must come back byte for byte. It sorts after the dot entries.
  EXPECT_EQ(listing(dir_), (std::vector<std::string>{".", "..", name}));
  EXPECT_TRUE(ops().file_exists(p));
  EXPECT_EQ(readFile(p), "latin-1 name");
  EXPECT_EQ(ops().stat(p).size, 12);
  // The same bytes through the replica dispatcher.
  System_impl::Dispatcher& d = System_impl::dispatcher();
  EXPECT_FALSE(d.unicode());
  EXPECT_EQ(d.stat(p).size, 12);
  // Renamed through the dispatcher and then listed through the implementation, so both have to
  // treat the bytes alike.
  d.rename(p, path(name + "2"));
  EXPECT_EQ(listing(dir_), (std::vector<std::string>{".", "..", name + "2"}));
  d.unlink(path(name + "2"));
  EXPECT_FALSE(ops().file_exists(path(name + "2")));
  EXPECT_EQ(listing(dir_), (std::vector<std::string>{".", ".."}));
  // The original name went away with the rename, so removing it fails, and the message carries the
  // raw bytes.
  EXPECT_EQ(syscallFailure([&] { ops().unlink(p); }), "ENOENT unlink(" + p + ")");
}

TEST_F(SystemTest, DirectoryHandle) {
  writeFile(path("a"), "");
  System::DirHandle h = ops().opendir(dir_);
  int n = 0;
  // The end of a listing is signalled by an exception, so the loop has no other exit.
  try {
    for (;;) {
      h.readdir();
      n++;
    }
  } catch (const Failure::EndOfFile&) {
  }
  // The file a plus the . and .. entries.
  EXPECT_EQ(n, 3);
  // Reading past the end again gives the same answer; it does not start over.
  EXPECT_THROW(h.readdir(), Failure::EndOfFile);
  h.closedir();
  EXPECT_NO_THROW(h.closedir());
  // After closing, a read is a system-call failure, which callers can tell apart from an ordinary
  // end of listing.
  EXPECT_THROW(h.readdir(), Failure::SyscallError);
#ifdef _WIN32
  // The Windows listing names no path when its search cannot start.
  EXPECT_EQ(syscallFailure([&] { ops().opendir(path("none")); }), "ENOENT opendir()");
  EXPECT_THROW(ops().opendir(path("a")), Failure::SyscallError);
#else
  EXPECT_EQ(syscallFailure([&] { ops().opendir(path("none")); }),
            "ENOENT opendir(" + path("none") + ")");
  // Opening a regular file as a directory must be told apart from a missing path.
  EXPECT_EQ(syscallFailure([&] { ops().opendir(path("a")); }),
            "ENOTDIR opendir(" + path("a") + ")");
#endif
}

TEST_F(SystemTest, FilesLinksAndRenames) {
  PV_POSIX_ONLY("channel opens fail with system-call failures only on POSIX");
  std::string a = path("a"), b = path("b");
  writeFile(a, "first");
  // Append and exclusive creation.
  {
    // Without Create the mode is not needed, hence 0. The channel is not closed by hand: leaving
    // the block must write out its data, as the read that follows shows.
    auto out = ops().open_out_gen({ChannelOpenFlag::WrOnly, ChannelOpenFlag::Append}, 0, a);
    out->output("+more");
  }
  EXPECT_EQ(readFile(a), "first+more");
  // Excl refuses a file that already exists. The failure names open, the underlying call, not
  // open_out_gen.
  EXPECT_EQ(syscallFailure([&] {
              ops().open_out_gen(
                  {ChannelOpenFlag::WrOnly, ChannelOpenFlag::Create, ChannelOpenFlag::Excl}, 0600,
                  a);
            }),
            "EEXIST open(" + a + ")");
  {
    auto in = ops().open_in_gen({ChannelOpenFlag::RdOnly}, 0, a);
    EXPECT_EQ(in->inputLine(), "first+more");
  }
  EXPECT_EQ(syscallFailure([&] { ops().open_in_bin(b); }), "ENOENT open(" + b + ")");

  // A hard link shares the inode.
  ops().link(a, b);
  // Both names now refer to one file, so its link count is 2 whichever name is asked.
  EXPECT_EQ(ops().stat(a).nlink, 2u);
  EXPECT_EQ(ops().stat(b).ino, ops().stat(a).ino);
  // The failure names the new path, since that is the one in the way.
  EXPECT_EQ(syscallFailure([&] { ops().link(a, b); }), "EEXIST link(" + b + ")");
  // Frees the name b for the rename check; otherwise writing to b would change a as well.
  ops().unlink(b);

  // rename replaces an existing target.
  writeFile(b, "second");
  // The contents of b take the place of a, and the name b disappears.
  ops().rename(b, a);
  EXPECT_EQ(readFile(a), "second");
  EXPECT_FALSE(ops().file_exists(b));

  // openfile hands out a descriptor of our own.
  Channel::OwnedFd fd =
      ops().openfile(path("c"), {System::OpenFlag::WrOnly, System::OpenFlag::Creat}, 0600);
  {
    // The descriptor is moved into the sink, so the channel owns it from here on and it must not
    // be used again.
    Channel::Out out(Channel::fdSink(std::move(fd)));
    out.output("via fd");
  }
  EXPECT_EQ(readFile(path("c")), "via fd");
  // A mode of 0600 grants nothing to group or others, and a umask can only take bits away, so this
  // holds under any umask.
  EXPECT_EQ(ops().stat(path("c")).perm & 0077, 0);
  EXPECT_EQ(syscallFailure([&] {
              ops().openfile(
                  path("c"),
                  {System::OpenFlag::WrOnly, System::OpenFlag::Creat, System::OpenFlag::Excl},
                  0600);
            }),
            "EEXIST open(" + path("c") + ")");
}

TEST_F(SystemTest, FsyncOfAFileAndOfADirectory) {
  writeFile(path("a"), "data");
  ops().fsync(path("a"));
  // A directory can be synced as well as a file; that is how a new or renamed entry is made
  // durable on POSIX systems.
  ops().fsync(dir_);
  EXPECT_EQ(readFile(path("a")), "data");
  // The path has to be opened before it can be synced, so a missing file is reported as a failed
  // open.
  EXPECT_EQ(syscallFailure([&] { ops().fsync(path("missing")); }),
            "ENOENT open(" + path("missing") + ")");
}

TEST_F(SystemTest, FingerprintIsTheMd5OfTheWholeFile) {
  PV_POSIX_ONLY("channel opens fail with system-call failures only on POSIX");
  std::string data(100000, 'z');
  // The ending differs from the 100000 bytes before it, so a digest that stopped early would not
  // match.
  data += "end";
  writeFile(path("f"), data);
  EXPECT_EQ(ops().fingerprint(path("f")), Digest::string(data));
  EXPECT_EQ(System_impl::dispatcher().fingerprint(path("f")), Digest::string(data));
  writeFile(path("empty"), "");
  // The well-known MD5 of empty input: an empty file has a fingerprint and is not an error.
  EXPECT_EQ(Digest::toHex(ops().fingerprint(path("empty"))), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_THROW(ops().fingerprint(path("none")), Failure::SyscallError);
  EXPECT_TRUE(ops().canSetTime(path("f")));
  EXPECT_TRUE(ops().hasInodeNumbers());
}

// Seeking drops what was read ahead, so the bytes after it are the file's
// own at that offset, before and after the buffer was filled.
TEST_F(SystemTest, InputChannelSeeksInAFile) {
  std::string data;
  // The letters repeat every 26 bytes, so each offset has a predictable value: 150001 leaves 7
  // when divided by 26, and the text there starts with h.
  for (int i = 0; i < 200000; i++) data.push_back(static_cast<char>('a' + i % 26));
  writeFile(path("f"), data);
  auto in = ops().open_in_bin(path("f"));
  EXPECT_EQ(in->reallyInputString(3), "abc");
  // Jumps far ahead after a short read; bytes still buffered from the start would give the wrong
  // letters.
  in->seek(150001);
  EXPECT_EQ(in->reallyInputString(4), data.substr(150001, 4));
  // Seeking backwards must work too: offset 1 holds b, then c.
  in->seek(1);
  EXPECT_EQ(in->reallyInputString(2), "bc");
  // The end of the file is a valid position, and a read there returns 0 bytes.
  in->seek(static_cast<std::int64_t>(data.size()));
  char c;
  EXPECT_EQ(in->input(&c, 1), 0u);
  // A negative offset is refused as a bad argument, whereas seeking on a closed channel, checked
  // below, is an I/O error.
  EXPECT_THROW(in->seek(-1), Failure::InvalidArgument);
  in->close();
  EXPECT_THROW(in->seek(0), Failure::IoError);
}

TEST_F(SystemTest, CurrentDirectory) {
  PV_POSIX_ONLY("chdir fails with a system-call failure only on POSIX");
  // The working directory belongs to the whole process, so it is kept here and restored for the
  // tests that follow.
  std::string before = ops().getcwd();
  ops().chdir(dir_);
  // getcwd reports the path with links resolved, and the scratch directory may have been reached
  // through one, so the expected path is made canonical first.
  EXPECT_EQ(ops().getcwd(), fs::canonical(dir_).string());
  ops().chdir(before);
  EXPECT_EQ(ops().getcwd(), before);
  EXPECT_EQ(syscallFailure([&] { ops().chdir(path("none")); }),
            "ENOENT chdir(" + path("none") + ")");
}

TEST(System, EnvironmentAndArguments) {
  PV_POSIX_ONLY("values that are not UTF-8 (the Windows interface refuses them)");
  // The value holds an equals sign, so reading it back shows that only the first one separates
  // name from value.
  System::putenv("PARIVO_TEST_VAR", "caf\xe9 = x");
  EXPECT_EQ(System::getenv("PARIVO_TEST_VAR"), "caf\xe9 = x");
  System::putenv("PARIVO_TEST_VAR", "");
  // An empty value is still a set variable; only one that was never set raises NotFound.
  EXPECT_EQ(System::getenv("PARIVO_TEST_VAR"), "");
  EXPECT_THROW(System::getenv("PARIVO_TEST_SURELY_UNSET"), Failure::NotFound);
  std::vector<std::string> av = System::ops().argv();
  ASSERT_FALSE(av.empty());
  // Tied to the name of the test executable, so renaming that target means changing this text.
  EXPECT_TRUE(Util::endswith(av[0], "system_system_test")) << av[0];
}

TEST(System, PathRulesUseSlashOnly) {
  PV_POSIX_ONLY("the POSIX path rules");
  System::FullOps& o = System::ops();
  struct {
    const char* dir;
    const char* name;
    const char* out;
  } concat[] = {
      {"", "a", "a"},      {"d", "a", "d/a"},       {"d/", "a", "d/a"},    {"/", "a", "/a"},
      {"C:", "a", "C:/a"}, {"a\\b", "c", "a\\b/c"}, {"a\\", "c", "a\\/c"}, {"d", "", "d/"},
  };
  for (const auto& c : concat) {
    // The method, the free function and the dispatcher must all give the same answer.
    EXPECT_EQ(o.fspathConcat(c.dir, c.name), c.out) << c.dir << " + " << c.name;
    EXPECT_EQ(System_generic::fspathConcat(c.dir, c.name), c.out);
    EXPECT_EQ(System_impl::dispatcher().fspathConcat(c.dir, c.name), c.out);
  }
  // Everything from the last slash on is dropped: a/b/ gives a/b, since the slash at the end is
  // the last one. With no slash the answer is ., and the root stays /. Backslashes and drive
  // letters have no meaning here.
  struct {
    const char* p;
    const char* out;
  } dirname[] = {
      {"a", "."},        {"", "."},    {"a/b", "a"},       {"a/b/c", "a/b"},
      {"/a", "/"},       {"/", "/"},   {"a/b/", "a/b"},    {"a\\b", "."},
      {"C:\\a\\b", "."}, {"C:a", "."}, {"C:/x/a", "C:/x"}, {"d/a\\b", "d"},
  };
  for (const auto& c : dirname) {
    EXPECT_EQ(o.fspathDirname(c.p), c.out) << c.p;
    EXPECT_EQ(System_generic::fspathDirname(c.p), c.out);
    EXPECT_EQ(System_impl::dispatcher().fspathDirname(c.p), c.out);
  }
  EXPECT_EQ(o.fspathAddSuffixToFinalName("/a/b", ".tmp"), "/a/b.tmp");
  // A byte that is not UTF-8 passes through all three conversions unchanged; only the debug form
  // escapes it.
  EXPECT_EQ(o.fspathFromString("x\xe9"), "x\xe9");
  EXPECT_EQ(o.fspathToString("x\xe9"), "x\xe9");
  EXPECT_EQ(o.fspathToPrintString("x\xe9"), "x\xe9");
}

TEST(System, DebugStringEscapes) {
  // Bytes that are not printable ASCII come out in decimal: 0xe9 becomes \233 and 0x7f becomes
  // \127.
  struct {
    std::string p;
    const char* out;
  } cases[] = {
      {"plain/path", "plain/path"},
      {"a\\b\"c", "a\\\\b\\\"c"},
      {"\n\t\r\b", "\\n\\t\\r\\b"},
      {std::string("\0\x01\x7f\xe9", 4), "\\000\\001\\127\\233"},
      {"~ ", "~ "},
  };
  for (const auto& c : cases) EXPECT_EQ(System::ops().fspathToDebugString(c.p), c.out);
}

TEST_F(SystemTest, ChildProcessWithAllThreeChannels) {
  PV_POSIX_ONLY("commands for the POSIX shell");
  // The channels are named from the child's side: in feeds its standard input, while out and err
  // carry what it prints.
  auto c = ops().open_process_full(
      "printf 'out\\n'; printf 'err: bad thing\\n' >&2; read x; printf 'got %s' \"$x\"; exit 3");
  c->in->output("input line\n");
  // The child is blocked in read until the line arrives, so unflushed data would leave both sides
  // waiting for each other.
  c->in->flush();
  EXPECT_EQ(c->out->inputLine(), "out");
  // The child prints no newline here, so the last line must be returned when the stream ends
  // without one.
  EXPECT_EQ(c->out->inputLine(), "got input line");
  EXPECT_THROW(c->out->inputLine(), Failure::EndOfFile);
  // Reading all of out before err works because the single error line fits in the pipe; a child
  // that writes much more to err could block before finishing.
  EXPECT_EQ(c->err->inputLine(), "err: bad thing");
  EXPECT_THROW(c->err->inputLine(), Failure::EndOfFile);
  System::ProcessStatus st = ops().close_process_full(std::move(c));
  // The status is the shell's own exit code, 3, not that of its last printf.
  EXPECT_EQ(st, (System::ProcessStatus{System::ProcessStatus::Kind::Exited, 3}));
  EXPECT_EQ(Util::process_status_to_string(st), "Exited with status 3");
}

TEST_F(SystemTest, ChildProcessSeesTheCurrentEnvironment) {
  PV_POSIX_ONLY("commands for the POSIX shell");
  // Set in this process before the child starts, and the child must inherit it.
  System::putenv("PARIVO_CHILD_VAR", "seen");
  auto in = ops().open_process_in("printf '%s' \"$PARIVO_CHILD_VAR\"");
  EXPECT_EQ(in->out->inputLine(), "seen");
  EXPECT_EQ(ops().close_process_in(std::move(in)).code, 0);
}

TEST_F(SystemTest, ProcessStatuses) {
  PV_POSIX_ONLY("commands for the POSIX shell and signals");
  using K = System::ProcessStatus::Kind;
  auto in = ops().open_process_in("echo hi; exit 7");
  EXPECT_EQ(in->out->inputLine(), "hi");
  EXPECT_EQ(ops().close_process_in(std::move(in)), (System::ProcessStatus{K::Exited, 7}));

  in = ops().open_process_in("kill -TERM $$");
  System::ProcessStatus st = ops().close_process_in(std::move(in));
  EXPECT_EQ(st, (System::ProcessStatus{K::Signaled, 15}));
  EXPECT_EQ(Util::process_status_to_string(st), "Killed by signal 15");

  auto out = ops().open_process_out("cat > '" + path("from-child") + "'");
  out->in->output("written through a pipe\n");
  // cat runs until its input ends, so closing has to shut the pipe before waiting for the child.
  // The status 0 and the complete file show that it does.
  EXPECT_EQ(ops().close_process_out(std::move(out)), (System::ProcessStatus{K::Exited, 0}));
  EXPECT_EQ(readFile(path("from-child")), "written through a pipe\n");

  // A process waited for once is not waited for again.
  in = ops().open_process_in("exit 0");
  // Waiting directly collects the status, so the close that follows has nothing left to wait for
  // and is refused.
  EXPECT_EQ(in->wait(), (System::ProcessStatus{K::Exited, 0}));
  EXPECT_THROW(ops().close_process_in(std::move(in)), Failure::InvalidArgument);
}

// Replica paths that are not UTF-8 reach the narrow operations unchanged,
// whatever the flag says, on a build without a Unicode implementation.
TEST_F(SystemTest, DispatcherFlagOnThisBuild) {
  PV_POSIX_ONLY("a build without a Unicode implementation");
  System_impl::Dispatcher& d = System_impl::dispatcher();
  std::string p = path("n\xe9");
  writeFile(p, "x");
  // The free function sets the flag of the same shared dispatcher, as the next check shows.
  System_impl::setUnicodeEncoding(true);
  EXPECT_TRUE(d.unicode());
  EXPECT_EQ(d.stat(p).size, 1);
  EXPECT_TRUE(d.file_exists(p));
  // Turned off again because other tests expect the shared dispatcher to start that way.
  System_impl::setUnicodeEncoding(false);
  EXPECT_FALSE(d.unicode());
  // The path in the failure keeps its raw byte, unescaped.
  EXPECT_EQ(syscallFailure([&] { d.stat(path("m\xe9")); }), "ENOENT stat(" + path("m\xe9") + ")");
}

// A file entry of a held directory opened with each kind of request, a link
// in its place not followed.
TEST_F(SystemTest, AFileOfAHeldDirectoryIsOpenedOnceAsRequested) {
  using O = System::OpenFlag;
  System::DirAt d = System::DirAt::open(dir_);
  writeFile(path("f"), "data");
  // Reduces a failure to its kind, the text before the first space: a failed open that reads
  // EEXIST open(...) becomes EEXIST.
  auto kind = [](auto&& f) {
    std::string s = syscallFailure(f);
    return s.substr(0, s.find(' '));
  };
  // Takes over the descriptor and closes it once the contents are read.
  auto read = [](Channel::OwnedFd fd) {
    Channel::In in(Channel::fdSource(std::move(fd)));
    std::string s = TestSupport::readAll(in);
    in.close();
    return s;
  };
  auto write = [](Channel::OwnedFd fd, const std::string& text) {
    Channel::Out out(Channel::fdSink(std::move(fd)));
    out.output(text);
    out.close();
  };
  // The arguments are the entry's name, the flags, the mode for a new file and whether a link may
  // be followed.
  EXPECT_EQ(read(d.openFileChild("f", {O::RdOnly, O::NonBlock}, 0, false)), "data");
  write(d.openFileChild("f", {O::WrOnly, O::Append}, 0, false), "+more");
  EXPECT_EQ(readFile(path("f")), "data+more");
  write(d.openFileChild("f", {O::WrOnly, O::Trunc}, 0, false), "new");
  EXPECT_EQ(readFile(path("f")), "new");
  // Creat with Excl makes the file only if the name is free, so repeating the call below fails
  // with EEXIST.
  write(d.openFileChild("g", {O::WrOnly, O::Creat, O::Excl}, 0644, false), "created");
  EXPECT_EQ(readFile(path("g")), "created");
  EXPECT_EQ(kind([&] { d.openFileChild("g", {O::WrOnly, O::Creat, O::Excl}, 0644, false); }),
            "EEXIST");
  EXPECT_EQ(kind([&] { d.openFileChild("missing", {O::RdOnly}, 0, false); }), "ENOENT");
  // A plain read request must not have created the file it failed to find.
  EXPECT_FALSE(ops().file_exists(path("missing")));
}

TEST_F(SystemTest, ALinkInAFilesPlaceIsOpenedOnlyWhenFollowed) {
  PV_POSIX_ONLY("symbolic links");
  using O = System::OpenFlag;
  System::DirAt d = System::DirAt::open(dir_);
  writeFile(path("target"), "through the link");
  ops().symlink("target", path("l"));
  // The last argument forbids following, so the system answers ELOOP. The failure shows the full
  // path although only the name l was given.
  EXPECT_EQ(syscallFailure([&] { d.openFileChild("l", {O::RdOnly, O::NonBlock}, 0, false); }),
            "ELOOP open(" + path("l") + ")");
  EXPECT_EQ(syscallFailure([&] { d.openFileChild("l", {O::WrOnly, O::Trunc}, 0, false); }),
            "ELOOP open(" + path("l") + ")");
  // The second attempt asked for truncation; intact contents show that it never got as far as the
  // target.
  EXPECT_EQ(readFile(path("target")), "through the link");
  // With following allowed, the same name opens the target's contents.
  Channel::In in(Channel::fdSource(d.openFileChild("l", {O::RdOnly}, 0, true)));
  EXPECT_EQ(TestSupport::readAll(in), "through the link");
  in.close();
}

// What is above a held directory is what is above it now, wherever it has
// been moved; a deep tree is climbed whole.
TEST_F(SystemTest, TheDirectoriesAboveAHeldOneAreWhereItIsNow) {
  PV_POSIX_ONLY("a held directory cannot be moved on Windows");
  ops().mkdir(path("r"), 0700);
  ops().mkdir(path("r/x"), 0700);
  ops().mkdir(path("r/x/y"), 0700);
  ops().mkdir(path("elsewhere"), 0700);
  System::DirAt y = System::DirAt::open(path("r/x/y"));
  // Level 0 is the held directory itself, and each higher number goes one parent further up.
  EXPECT_EQ(y.statAbove(0).ino, ops().stat(path("r/x/y")).ino);
  EXPECT_EQ(y.statAbove(1).ino, ops().stat(path("r/x")).ino);
  EXPECT_EQ(y.statAbove(2).ino, ops().stat(path("r")).ino);
  // Moves the parent of the held directory, which stays open. From here the answers must follow
  // the new place and not the path it was opened by.
  ops().rename(path("r/x"), path("elsewhere/x"));
  EXPECT_EQ(y.statAbove(1).ino, ops().stat(path("elsewhere/x")).ino);
  EXPECT_EQ(y.statAbove(2).ino, ops().stat(path("elsewhere")).ino);
  // Three levels up from y are x, elsewhere and then the scratch directory.
  EXPECT_EQ(y.statAbove(3).ino, ops().stat(dir_).ino);

  // Deeper than one call climbs (the scratch directory's removal still
  // takes whole paths, so not deeper than those go).
  const std::size_t depth = 1100;
  // An optional lets the held directory be dropped and replaced at each step without assigning one
  // DirAt to another.
  std::optional<System::DirAt> at;
  at.emplace(System::DirAt::open(path("r")));
  for (std::size_t k = 0; k < depth; k++) {
    at->mkdirChild("d", 0700);
    // The child is opened while its parent is still held; only then is the parent released, so at
    // most two levels are open at a time.
    System::DirAt next = at->openChild("d");
    at.reset();
    at.emplace(std::move(next));
  }
  // The directory held now is 1100 levels below r, so climbing that many must reach r exactly. One
  // more gives the scratch directory and one fewer the first d, which would expose an error of one
  // level in either direction.
  EXPECT_EQ(at->statAbove(depth).ino, ops().stat(path("r")).ino);
  EXPECT_EQ(at->statAbove(depth + 1).ino, ops().stat(dir_).ino);
  EXPECT_EQ(at->statAbove(depth - 1).ino, ops().stat(path("r/d")).ino);
}

}  // namespace
