/*
 * Runs the built-in self-test, which writes small trees into the two replicas, synchronizes them
 * and compares what is then on disk with what is expected. The scenarios run on the client, while
 * reading, writing and emptying go through root commands, so that each acts on the host of its
 * root. init must come first: it registers those commands, keeps their clients in the shared State
 * and hands over test. Because everything in the roots and the backup directory is deleted, test
 * checks their names before the first command, and the deleting commands check again on their own
 * host.
 */
#include "test.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>

#include "common.h"
#include "fs.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "lwt/lwt_util.h"
#include "path.h"
#include "pbase/pprintf.h"
#include "pbase/prefs.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "recon.h"
#include "remote.h"
#include "stasher.h"
#include "system/digest.h"
#include "system/failure.h"
#include "transport.h"
#include "uicommon.h"
#include "update.h"

namespace Test {
namespace {

template <typename F>
void debug(F&& f) {
  Trace::debug("test", std::forward<F>(f));
}

using unitCmd = Remote::rootCmdClient<std::monostate, void>;
using getCmd = Remote::rootCmdClient<std::monostate, std::optional<fs>>;

// The command clients are optional because they stay empty until registerCommands fills them.
// currentTest is set by runtest and names the scenario in the messages of the checks.
struct State {
  std::optional<unitCmd> checkRootEmpty, makeRootEmpty, makeBackupEmpty;
  std::optional<getCmd> getfs, getbackup;
  std::optional<Remote::rootCmdClient<fs, void>> putfs;
  std::string currentTest{};
};

// Returns a reference to the stored pointer, so that init can both test it for null and assign the
// new State through it.
State*& statePtr() { return Util::stateCell<State>(); }
State& st() { return Util::initialized(statePtr()); }

// Enotdir counts as missing as well: a path that runs through a plain file cannot exist either.
bool missing(const Failure::SyscallError& e) {
  auto k = e.error().kind;
  return k == Failure::ErrorKind::Enoent || k == Failure::ErrorKind::Enotdir;
}

// The contents as a debug line shows them: unprintable bytes as escapes.
std::string escaped(const std::string& s) {
  std::string r;
  // The bytes are taken as unsigned so that the shift and mask give table indexes from 0 to 15: a
  // line feed, 10, is written as \x0a.
  for (unsigned char c : s) {
    if (c == '\\' || c == '"')
      r += std::string("\\") + static_cast<char>(c);
    else if (c >= 32 && c < 127)
      r += static_cast<char>(c);
    else
      r += std::string("\\x") + "0123456789abcdef"[c >> 4] + "0123456789abcdef"[c & 15];
  }
  return r;
}

// A directory's names but "." and "..", in byte order.
std::vector<std::string> entries(const Fspath::t& path) {
  std::vector<std::string> names = Fs::opendir(path).names();
  std::sort(names.begin(), names.end());
  return names;
}

// Accepts both separators and drops trailing ones, so "/tmp/test/" gives "test". One character is
// always left, and "/" alone therefore ends as an empty name, which namesATestDirectory refuses.
std::string lastComponent(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  std::size_t sep = s.find_last_of("/\\");
  return sep == std::string::npos ? s : s.substr(sep + 1);
}

// A directory the self-test may empty names itself a test directory: its
// last component has "test" at the start of a word ("test", "tests",
// "my-test", "test-a.tmp"). Anywhere in the name would let "latest" or
// "contest" qualify, directories a user keeps real files in.
bool namesATestDirectory(const std::string& path) {
  const std::string last = lastComponent(path);
  // Every occurrence is tried, because an early one may lie inside a word: in "latest-test" the
  // match at 2 follows a letter, but the one at 7 follows "-" and qualifies. The search is
  // case-sensitive, and a digit before the match counts as a word boundary.
  for (std::size_t at = last.find("test"); at != std::string::npos;
       at = last.find("test", at + 1)) {
    if (at == 0) return true;
    // std::isalpha is undefined for negative values other than EOF, which a plain char may hold
    // for bytes above 127.
    const unsigned char before = static_cast<unsigned char>(last[at - 1]);
    if (!std::isalpha(before)) return true;
  }
  return false;
}

// When the home directory cannot be canonized, its plain form is used, so that the comparisons
// protecting it still have something to compare with.
std::string homeFspath() {
  std::string h = Util::homeDir();
  try {
    return Fspath::toString(Fspath::canonize(h));
  } catch (...) {
    return Fspath::toString(Fspath::localString2fspath(h));
  }
}

// The checkables: R1 is the second root the user gave, R2 the first.
enum class checkable { R1, R2, BACKUP1, BACKUP2 };

std::string checkableText(checkable c) {
  switch (c) {
    case checkable::R1:
      return "R1";
    case checkable::R2:
      return "R2";
    case checkable::BACKUP1:
      return "BACKUP1";
    case checkable::BACKUP2:
      return "BACKUP2";
  }
  return "";
}

// A backup checkable maps to the root on whose host the backup directory is read; the root's own
// path plays no part in that.
Common::root rootOf(checkable c) {
  auto [first, second] = Globals::roots();
  return c == checkable::R1 || c == checkable::BACKUP1 ? second : first;
}

// Blocks until the thread has finished, which lets the scenarios be written as plain sequential
// steps.
template <typename T>
T runWait(Lwt::thread<T> t) {
  return Lwt_unix::run(t);
}

void onAllRoots(const unitCmd& cmd) {
  auto t = Globals::allRootsIter([cmd](Common::root r) { return cmd(r, std::monostate{}); });
  Lwt_unix::run(t);
}

// An empty result means that nothing exists at the path, which is different from an empty
// directory: that comes back as a Dir without entries.
std::optional<fs> fetch(checkable c) {
  const State& s = st();
  bool backup = c == checkable::BACKUP1 || c == checkable::BACKUP2;
  return runWait((backup ? *s.getbackup : *s.getfs)(rootOf(c), std::monostate{}));
}

fs file(const std::string& contents) {
  return fs{File{contents}};
}
// The order of the entries is free, since equal sorts both sides before comparing.
fs dir(std::vector<std::pair<std::string, fs>> entries) {
  Dir d;
  for (auto& [n, t] : entries) d.entries.emplace_back(Name::fromString(n), std::move(t));
  return fs{std::move(d)};
}

// Only the replicas can be written. The backup directories are filled by synchronizing alone, and
// a scenario just reads them. The tree replaces whatever the root held before.
void put(checkable c, const fs& tree) {
  PV_ASSERT(c == checkable::R1 || c == checkable::R2);
  runWait((*st().putfs)(rootOf(c), tree));
}

// The exception is not caught in test, so the first failed check ends the whole self-test.
[[noreturn]] void failed(const std::string& n) {
  throw Util::Fatal(Pprintf::sprintf("Self-test %s / %s failed!", st().currentTest, n));
}

// A missing tree fails like a different one. Both trees are printed first, because the exception
// carries only the names of the test and the check.
void check(const std::string& n, checkable c, const fs& expected) {
  debug([&] { Util::msg("Checking %s / %s\n", st().currentTest, n); });
  std::optional<fs> found = fetch(c);
  if (!found || !equal(*found, expected)) {
    Util::msg("Test %s / %s: \nExpected %s = \n  %s\nbut found\n  %s\n", st().currentTest, n,
              checkableText(c), fs2string(expected), fsopt2string(found));
    failed(n);
  }
}

void checkmissing(const std::string& n, checkable c) {
  debug([&] { Util::msg("Checking nonexistence %s / %s\n", st().currentTest, n); });
  std::optional<fs> found = fetch(c);
  if (found) {
    Util::msg("Test %s / %s: \nExpected %s MISSING\nbut found\n  %s\n", st().currentTest, n,
              checkableText(c), fsopt2string(found));
    failed(n);
  }
}

// One full synchronization without a user: find the updates, reconcile them, propagate every item
// and commit.
void sync() {
  auto found = Update::findUpdatesOnPaths(false, Prefs::read(Globals::paths()), std::nullopt);
  std::vector<Recon::updatePair> updates = Recon::updatePairsOf(std::move(found));
  Recon::result r = Recon::reconcileAll(std::move(updates), false);
  auto [root1, root2] = Globals::roots();
  std::vector<Lwt::thread<void>> ths;
  // All propagations are started before any is waited for, and the callback answers true to
  // whatever it is asked, so nothing waits for a person.
  for (const Common::reconItem& ri : r.items)
    ths.push_back(Transport::propagate(root1, root2, ri, 0,
                                       [](const std::string&, const std::string&) { return true; }));
  auto all = Lwt_util::join(ths);
  Lwt_unix::run(all);
  // Reached only when the joined propagations have returned; an exception from them skips the
  // commit.
  Update::commitUpdates();
}

// The steps before the body depend on their order: restore the common preferences, apply the
// test's own lines, send the result to the other host, and only then set up and empty the backups.
// System errors raised on the way are turned into fatal ones.
void runtest(const std::vector<Prefs::dumpEntry>& saved, const std::string& name,
             const std::vector<std::string>& lines, const std::function<void()>& body) {
  Util::msg("%s...\n", name);
  Util::convertUnixErrorsToFatal("Test.test", [&] {
    st().currentTest = name;
    // Starting from the saved values keeps the lines of one test from leaking into the next.
    Prefs::load(saved);
    Prefs::loadStrings(lines);
    {
      auto t = Globals::propagatePrefs();
      Lwt_unix::run(t);
    }
    // Must follow the loading above, since lines such as "backup = Name *" decide what is backed
    // up.
    Stasher::initBackups();
    debug([] { Util::msg("Emptying backup directory\n"); });
    // Removes the backup directory itself, so a scenario starts with BACKUP1 and BACKUP2 missing
    // rather than empty.
    onAllRoots(*st().makeBackupEmpty);
    debug([] { Util::msg("Running test\n"); });
    body();
  });
}

// Follows one file through creation and change, and expects a backup only where an existing
// version was replaced.
void backupsRemote() {
  put(checkable::R1, dir({}));
  put(checkable::R2, dir({}));
  sync();
  debug([] { Util::msg("First check\n"); });
  checkmissing("1", checkable::BACKUP1);
  checkmissing("2", checkable::BACKUP2);
  // Creating the file on R1 adds it to R2 without overwriting anything, so neither host may have a
  // backup yet.
  put(checkable::R1, dir({{"test.txt", file("1")}}));
  sync();
  checkmissing("3", checkable::BACKUP1);
  checkmissing("4", checkable::BACKUP2);
  // R2 now holds "1" and receives "2", so the old "1" must appear in the backup on R2's side. R1
  // is the source and loses nothing, hence BACKUP1 stays missing.
  put(checkable::R1, dir({{"test.txt", file("2")}}));
  sync();
  checkmissing("5", checkable::BACKUP1);
  check("6", checkable::BACKUP2, dir({{"test.txt", file("1")}}));
}

// Exercises fastercheckUNSAFE, first where it leaves two differing files alone and then where a
// real change must still get through.
void fastercheck() {
  auto x = [](const std::string& c) { return dir({{"x", file(c)}}); };
  auto both = [](const fs& a, const fs& b) {
    put(checkable::R1, a);
    put(checkable::R2, b);
    sync();
  };
  both(dir({}), dir({}));
  // The two contents differ but have the same length, and both files are new since the last
  // synchronization.
  both(x("foo"), x("bar"));
  // Both new files are taken as equal without being read.
  check("1a", checkable::R1, x("foo"));
  check("1b", checkable::R2, x("bar"));
  // Only R1 has changed since the last synchronization, so its contents must replace "bar" on R2.
  put(checkable::R1, x("newcontents"));
  sync();
  check("2a", checkable::R1, x("newcontents"));
  check("2b", checkable::R2, x("newcontents"));
  // Synchronizing two empty directories first makes the files of the next step new again on both
  // sides.
  both(dir({}), dir({}));
  both(x("foo"), x("bar"));
  // A change that keeps the size is still found.
  put(checkable::R1, x("f00"));
  sync();
  check("3a", checkable::R1, x("f00"));
  check("3b", checkable::R2, x("f00"));
  both(dir({}), dir({}));
  // With the file new on one side only, there is nothing to take it as equal to, and it must be
  // copied.
  put(checkable::R1, x("foo"));
  sync();
  check("4", checkable::R2, x("foo"));
}

// ---- Host side ----

Lwt::thread<void> hostDo(std::function<void()> f) {
  // f runs to its end before a thread is returned, and an exception from it leaves this function
  // directly.
  f();
  return Lwt::return_unit();
}

// The commands read whole trees and empty directories: a peer may ask for
// them only while its self-test runs (its preferences, sent before any of
// them, say so), never in a normal run.
template <typename Arg>
Remote::requestCheck<std::pair<Fspath::t, Arg>> onlyInSelfTest(const std::string& name) {
  // The preference is read at each request, not when the command is registered, so init may
  // register the commands before its value is known.
  return [name](const Remote::connection&, const std::pair<Fspath::t, Arg>&) {
    if (!Prefs::read(Uicommon::selftest()))
      throw Remote::ProtocolError("Protocol error: the self-test's command \"" + name +
                                  "\" was requested outside a self-test");
  };
}

// Every command registered here, by either helper or directly, carries the onlyInSelfTest check; a
// new one needs it too.
void registerCommands(State& s) {
  auto unit = [](const std::string& name, std::function<void(Fspath::t)> f) {
    return Remote::registerRootCmd<std::monostate, void>(
        name, [f](Fspath::t root, std::monostate) { return hostDo([f, root] { f(root); }); },
        onlyInSelfTest<std::monostate>(name));
  };
  auto get = [](const std::string& name, std::function<std::optional<fs>(Fspath::t)> f) {
    return Remote::registerRootCmd<std::monostate, std::optional<fs>>(
        name, [f](Fspath::t root, std::monostate) { return Lwt::return_(f(root)); },
        onlyInSelfTest<std::monostate>(name));
  };
  // Empty means missing here: readfs returns a tree even for a directory without entries, and that
  // is refused.
  s.checkRootEmpty = unit("checkRootEmpty", [](Fspath::t root) {
    if (readfs(root))
      throw Util::Fatal(Pprintf::sprintf("Path %s is not empty at start of tests!",
                                         Fspath::toPrintString(root)));
  });
  s.makeRootEmpty = unit("makeRootEmpty", [](Fspath::t root) {
    // This runs on the host of the root, so the home directory it is compared with is that host's
    // own. test compares only local roots with the home directory.
    checkDeletable(root, "root");
    remove_file_or_dir(root);
  });
  s.getfs = get("getfs", [](Fspath::t root) { return readfs(root); });
  // The root is ignored: it only selects the host, and the path is that host's own backup
  // directory.
  s.getbackup = get("getbackup", [](Fspath::t) { return readfs(Stasher::backupDirectory()); });
  s.makeBackupEmpty = unit("makeBackupEmpty", [](Fspath::t) {
    Fspath::t b = Stasher::backupDirectory();
    debug([&] { Util::msg("Removing %s\n", Fspath::toDebugString(b)); });
    checkDeletable(b, "backup directory");
    remove_file_or_dir(b);
  });
  s.putfs = Remote::registerRootCmd<fs, void>(
      "putfs",
      [](Fspath::t root, fs tree) {
        return hostDo([root, tree] {
          checkDeletable(root, "root");
          writefs(root, tree);
        });
      },
      onlyInSelfTest<fs>("putfs"));
}

}  // namespace

// ---- Trees ----

std::string fs2string(const fs& t) {
  // A directory with one file prints as Dir [("x", File "foo")]. Contents go in as they are,
  // without the escapes of the debug line in writeRec.
  if (const auto* f = std::get_if<File>(&t.node)) return "File \"" + f->contents + "\"";
  if (const auto* l = std::get_if<Link>(&t.node)) return "Link \"" + l->target + "\"";
  std::string s = "Dir [";
  const Dir& d = std::get<Dir>(t.node);
  for (std::size_t i = 0; i < d.entries.size(); i++) {
    if (i > 0) s += "; ";
    s += "(\"" + std::string(d.entries[i].first.str()) + "\", " + fs2string(d.entries[i].second) +
         ")";
  }
  return s + "]";
}

std::string fsopt2string(const std::optional<fs>& t) {
  return t ? fs2string(*t) : "MISSING";
}

// The node kinds must match first, which is what makes the std::get calls on b below valid.
bool equal(const fs& a, const fs& b) {
  if (a.node.index() != b.node.index()) return false;
  if (const auto* f = std::get_if<File>(&a.node)) return f->contents == std::get<File>(b.node).contents;
  if (const auto* l = std::get_if<Link>(&a.node)) return l->target == std::get<Link>(b.node).target;
  // Sorts pointers rather than entries, so whole subtrees are not copied; they stay valid because
  // a and b outlive the comparison. Names are compared byte for byte.
  auto sorted = [](const Dir& d) {
    std::vector<const std::pair<Name::t, fs>*> v;
    for (const auto& e : d.entries) v.push_back(&e);
    std::sort(v.begin(), v.end(), [](auto* x, auto* y) { return x->first.str() < y->first.str(); });
    return v;
  };
  auto x = sorted(std::get<Dir>(a.node)), y = sorted(std::get<Dir>(b.node));
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); i++)
    if (x[i]->first.str() != y[i]->first.str() || !equal(x[i]->second, y[i]->second)) return false;
  return true;
}

std::optional<fs> readfs(const Fspath::t& path) {
  System::Stats st;
  try {
    // lstat does not follow links, so a link is read as a Link with its target and never as the
    // file or directory behind it.
    st = Fs::lstat(path);
  } catch (const Failure::SyscallError& e) {
    if (missing(e)) return std::nullopt;
    throw;
  }
  switch (st.kind) {
    case System::FileKind::Regular: {
      auto in = Fs::open_in_bin(path);
      std::string data;
      char buf[8192];
      while (std::size_t n = in->input(buf, sizeof buf)) data.append(buf, n);
      return fs{File{data}};
    }
    case System::FileKind::Link:
      return fs{Link{Fs::readlink(path)}};
    case System::FileKind::Directory: {
      std::vector<std::string> names = entries(path);
      Dir d;
      for (const std::string& n : names) {
        Name::t name = Name::fromString(n);
        std::optional<fs> sub = readfs(Fspath::child(path, name));
        // An entry that disappears between the listing and its own lstat is left out instead of
        // failing the whole read.
        if (sub) d.entries.emplace_back(name, std::move(*sub));
      }
      return fs{std::move(d)};
    }
    default:
      PV_ASSERT(!"Test.readfs: an unexpected kind of file");
  }
  return std::nullopt;
}

// Works depth first, as rmdir needs an empty directory. Since lstat is used, a link to a directory
// is unlinked and the directory behind it is left alone. A missing path is no error, so this may
// be called before a root exists.
void remove_file_or_dir(const Fspath::t& path) {
  System::Stats st;
  try {
    st = Fs::lstat(path);
  } catch (const Failure::SyscallError& e) {
    if (missing(e)) return;
    throw;
  }
  if (st.kind == System::FileKind::Directory) {
    std::vector<std::string> names = entries(path);
    for (const std::string& n : names) remove_file_or_dir(Fspath::child(path, Name::fromString(n)));
    Fs::rmdir(path);
  } else {
    Fs::unlink(path);
  }
}

namespace {
// Expects that nothing exists at path: the file is opened with Excl, and mkdir fails on an
// existing name.
void writeRec(const Fspath::t& path, const fs& tree) {
  if (const auto* f = std::get_if<File>(&tree.node)) {
    debug([&] {
      Util::msg("Writing %s with contents %s (fingerprint %s)\n", Fspath::toDebugString(path),
                escaped(f->contents), Digest::toHex(Digest::string(f->contents)));
    });
    // The tree was removed first, so the file is new: a name given twice
    // in a directory cannot have the second entry written through a link
    // the first one made.
    auto out = Fs::open_out_gen({System::ChannelOpenFlag::WrOnly, System::ChannelOpenFlag::Create,
                                 System::ChannelOpenFlag::Excl, System::ChannelOpenFlag::Binary},
                                0600, path);
    out->output(f->contents);
    out->close();
  } else if (const auto* l = std::get_if<Link>(&tree.node)) {
    Fs::symlink(l->target, path);
  } else {
    // The directory has to exist before its children are written into it.
    Fs::mkdir(path, 0755);
    for (const auto& [n, sub] : std::get<Dir>(tree.node).entries) writeRec(Fspath::child(path, n), sub);
  }
}
}  // namespace

// Deletes whatever is at path without checking it, so a caller must have called checkDeletable
// first, as the putfs command does.
void writefs(const Fspath::t& path, const fs& tree) {
  debug([] { Util::msg("Writing new test filesystem\n"); });
  remove_file_or_dir(path);
  writeRec(path, tree);
}

void checkDeletable(const Fspath::t& p, const std::string& what) {
  const std::string& s = Fspath::toString(p);
  // Tested before the name, so a home directory such as "/home/test" is refused although its last
  // component would qualify.
  if (Fspath::isRootDir(s) || s == homeFspath())
    throw Util::Fatal(Pprintf::sprintf(
        "Self-tests delete everything in the %s, and cannot be run on %s", what, s));
  if (!namesATestDirectory(s))
    throw Util::Fatal(Pprintf::sprintf(
        "Self-tests can only be run if the last component of the %s (%s) has \"test\" at the "
        "start of a word",
        what, s));
}

// ---- The test ----

void test() {
  Util::setWarnPrinter([](const std::string&) {});
  Prefs::set(Trace::logging(), false);
  Prefs::set(Trace::terse(), true);
  Trace::setSendLogToStderr(false);
  // Taken after the settings above and before any test's own lines, so this is the state each
  // runtest starts from.
  std::vector<Prefs::dumpEntry> saved = Prefs::dump();
  Util::msg("Running internal tests...\n");
  // Only a word of the last component counts: "/home/me/latest" is no
  // test root.
  for (const Common::root& r : Globals::rootsList()) {
    const std::string& s = Fspath::toString(r.fspath);
    if (Fspath::isRootDir(s) || !namesATestDirectory(s))
      throw Util::Fatal(
          "Self-tests can only be run if the last component of both roots has \"test\" at the "
          "start of a word (as in test, tests, my-test or test-a.tmp, but not latest)");
    // Only a local root can be compared with this machine's home directory. For a remote one,
    // checkDeletable makes the comparison on its own host.
    if (Remote::hostOfRoot(r).empty() && s == homeFspath())
      throw Util::Fatal("Self-tests cannot be run on the home directory " + s);
  }
  {
    const std::string b = Fspath::toString(Stasher::backupDirectory());
    if (Fspath::isRootDir(b) || b == homeFspath() ||
        !namesATestDirectory(b))
      throw Util::Fatal(
          std::string("Self-tests can only be run if the 'backupdir' preference (or wherever the "
                      "backup ") +
          "directory name is coming from, e.g. the ZURUZAZEDOVEVUD environment variable) " +
          "has \"test\" at the start of a word in its last component");
  }
  // The first step that deletes anything; every check above has to stay before it.
  onAllRoots(*st().makeRootEmpty);
  bool remote = false;
  for (const Common::root& r : Globals::rootsList())
    if (!Remote::hostOfRoot(r).empty()) remote = true;
  // The backup scenario needs two hosts: with both roots local, BACKUP1 and BACKUP2 would read the
  // same directory, and it could not be missing for one and hold the old file for the other.
  if (remote)
    runtest(saved, "backups 1 (remote)", {"backup = Name *"}, backupsRemote);
  else
    runtest(saved, "fastercheckUNSAFE 1", {"fastercheckUNSAFE = true"}, fastercheck);
}

void init() {
  // A second call does nothing, so the commands are registered once. The pointer is stored only
  // after registration, so an exception there leaves it null.
  if (statePtr() != nullptr) return;
  auto* s = new State{};
  registerCommands(*s);
  statePtr() = s;
  Uicommon::setTestFunction(test);
}

}  // namespace Test
