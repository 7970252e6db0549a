/*
 * Checks how Globals turns raw root strings into installed roots, runs actions over the two roots,
 * and applies the path, ignore and merge preferences. The fixture supplies a temporary directory
 * with the local roots a and b and a preference scope. Tests go either through setRawRoots and
 * installRoots or straight to setInstalledRoots, which accepts remote roots without any
 * connection. Two orders matter throughout: the user's, in which results come back, and the
 * canonical one. Threads are driven to their end by Lwt_unix::run.
 */
#include "globals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lwt/lwt_unix.h"
#include "model_support.h"
#include "pbase/util.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using ModelSupport::PrefsScope;
using TestSupport::expectFailure;

Common::root local(const std::string& p) {
  return {Common::LocalHost{}, Fspath::canonize(p)};
}
// The path belongs to another machine, so it is taken as spelled instead of being canonized
// against this file system.
Common::root remote(const std::string& host, const std::string& p) {
  return {Common::RemoteHost{host}, Fspath::localString2fspath(p)};
}
std::string name(const Common::root& r) {
  return Common::root2string(r);
}

class GlobalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path d =
        fs::temp_directory_path() / ("parivo-globals-" + std::to_string(std::random_device{}()));
    fs::create_directories(d / "a");
    fs::create_directories(d / "b");
    // The generic form: roots are spelled with forward slashes everywhere.
    dir_ = fs::canonical(d).generic_string();
  }
  void TearDown() override {
    // Installed roots are global and would otherwise be seen by the next test.
    Globals::setInstalledRoots({});
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up does not fail the test.
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
  PrefsScope prefs_;
};

TEST_F(GlobalsTest, RawRootsKeepTheirOrder) {
  Globals::setRawRoots({"first", "second"});
  EXPECT_EQ(Globals::rawRoots(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(Globals::rawRootPair(), (std::pair<std::string, std::string>{"first", "second"}));
  // Stored newest first, like every list preference.
  EXPECT_EQ(Prefs::read(Globals::root()), (std::vector<std::string>{"second", "first"}));
  EXPECT_TRUE(Globals::root()->explicitlySet);
}

TEST_F(GlobalsTest, ExactlyTwoRoots) {
  // setRawRoots takes a list of any length; the count is checked when the roots are installed.
  Globals::setRawRoots({"only"});
  expectFailure<Util::Fatal>([] { Lwt_unix::run(Globals::installRoots(std::nullopt)); },
                             "Wrong number of roots: 2 expected, but 1 provided (only)\n(Maybe you "
                             "specified roots both on the command line and in the profile?)");
  Globals::setRawRoots({"a", "b", "c"});
  expectFailure<Util::Fatal>([] { Lwt_unix::run(Globals::installRoots(std::nullopt)); },
                             "Wrong number of roots: 2 expected, but 3 provided (a, b, c)\n(Maybe "
                             "you specified roots both on the command line and in the profile?)");
}

TEST_F(GlobalsTest, InstalledLocalRootsAreCanonical) {
  // The user's order is b, a, while the canonical order is a, b. The ".." is resolved, so the
  // first root is named simply b.
  Globals::setRawRoots({dir_ + "/b/../b", dir_ + "/a"});
  Lwt_unix::run(Globals::installRoots(std::nullopt));
  EXPECT_EQ(name(Globals::roots().first), dir_ + "/b");
  EXPECT_EQ(name(Globals::roots().second), dir_ + "/a");
  std::vector<Common::root> canonical = Globals::rootsInCanonicalOrder();
  EXPECT_EQ(name(canonical[0]), dir_ + "/a");
  EXPECT_EQ(name(Globals::localRoot()), dir_ + "/a");
  // The list is in canonical order, 1 for a and 2 for b. The user named b first, which gives {2,
  // 1}.
  EXPECT_EQ(Globals::reorderCanonicalListToUsersOrder(std::vector<int>{1, 2}),
            (std::vector<int>{2, 1}));
}

// A root's result comes back moved, never copied, also from a root whose
// action waits for the remote one's start: it can be a replica's whole
// update tree.
TEST_F(GlobalsTest, RootResultsAreMovedNotCopied) {
  Common::root l = local(dir_ + "/a"), r = remote("host", "/z");
  for (const std::vector<Common::root>& roots :
       {std::vector<Common::root>{l, r}, std::vector<Common::root>{r, l}}) {
    SCOPED_TRACE(name(roots[0]) + " " + name(roots[1]));
    Globals::setInstalledRoots(roots);
    std::map<std::string, const int*> storage;
    // A moved vector keeps its buffer while a copy allocates another, so equal data pointers prove
    // the move. The closure is a named local because a coroutine lambda reads its captures from
    // the closure object, which must outlive the run.
    auto f = [&storage](Common::root x) -> Lwt::thread<std::vector<int>> {
      std::vector<int> v(1000, 1);
      storage[name(x)] = v.data();
      co_return std::move(v);
    };
    std::vector<std::vector<int>> got = Lwt_unix::run(Globals::allRootsMap<std::vector<int>>(f));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data(), storage[name(roots[0])]);
    EXPECT_EQ(got[1].data(), storage[name(roots[1])]);
  }
}

// Results come back in the user's order, whichever order that is; the
// remote root's action starts first, the local one after a few turns.
TEST_F(GlobalsTest, RootIterationsKeepTheUsersOrderAndStartRemoteFirst) {
  struct Case {
    std::vector<Common::root> roots;
    std::vector<std::string> started;  // in the order the actions started
  };
  Common::root l = local(dir_ + "/a"), l2 = local(dir_ + "/b"), r = remote("host", "/z");
  // With a remote root the start order is remote, local however the user listed them. With two
  // local roots it is the canonical one, /a before /b, even when the results come back as /b, /a.
  const std::vector<Case> cases = {
      {{l, r}, {name(r), name(l)}},
      {{r, l}, {name(r), name(l)}},
      {{l, l2}, {name(l), name(l2)}},
      {{l2, l}, {name(l), name(l2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name(c.roots[0]) + " " + name(c.roots[1]));
    Globals::setInstalledRoots(c.roots);
    std::vector<std::string> started;
    auto f = [&started](Common::root x) -> Lwt::thread<std::string> {
      started.push_back(name(x));
      co_return name(x);
    };
    std::vector<std::string> got = Lwt_unix::run(Globals::allRootsMap<std::string>(f));
    EXPECT_EQ(got, (std::vector<std::string>{name(c.roots[0]), name(c.roots[1])}));
    EXPECT_EQ(started, c.started);

    std::vector<std::string> waited;
    // The same f runs again and adds to started, which is why started was compared before this
    // call.
    got = Lwt_unix::run(Globals::allRootsMapWithWaitingAction<std::string>(
        f, [&waited](Common::root x) { waited.push_back(name(x)); }));
    EXPECT_EQ(got, (std::vector<std::string>{name(c.roots[0]), name(c.roots[1])}));
    EXPECT_EQ(waited.size(), 2u);

    // Each value belongs to the root at the same place in the user's order: 1 to the first, 2 to
    // the second. The pairs are counted, not compared as a sequence, since the actions need not
    // run in that order.
    std::vector<std::string> paired;
    Lwt_unix::run(Globals::allRootsIter2<int>(
        [&paired](Common::root x, int v) -> Lwt::thread<void> {
          paired.push_back(name(x) + "=" + std::to_string(v));
          co_return;
        },
        {1, 2}));
    EXPECT_EQ(std::count(paired.begin(), paired.end(), name(c.roots[0]) + "=1"), 1);
    EXPECT_EQ(std::count(paired.begin(), paired.end(), name(c.roots[1]) + "=2"), 1);

    std::vector<std::string> hosts;
    Lwt_unix::run(Globals::allHostsIter([&hosts](std::string h) -> Lwt::thread<void> {
      hosts.push_back(h);
      co_return;
    }));
    // A local root's host is handed to the action as an empty string.
    auto hostOf = [](const Common::root& x) {
      return std::holds_alternative<Common::LocalHost>(x.host) ? std::string()
                                                               : Common::root2hostname(x);
    };
    EXPECT_EQ(hosts, (std::vector<std::string>{hostOf(c.roots[0]), hostOf(c.roots[1])}));
  }
  // One value for two roots cannot be paired, and the mismatch is reported as an invalid argument.
  Globals::setInstalledRoots({l, r});
  TestSupport::expectInvalidArgument(
      [] {
        Lwt_unix::run(
            Globals::allRootsIter2<int>([](Common::root, int) { return Lwt::return_unit(); }, {1}));
      },
      "Util.combine");
}

TEST_F(GlobalsTest, WildcardPathsExpandInTheLocalFirstRoot) {
  fs::create_directories(dir_ + "/a/dir/x");
  std::ofstream(dir_ + "/a/dir/y") << "y";
  std::ofstream(dir_ + "/a/top") << "t";
  // The remote root is listed first on purpose: "first" is meant after canonizing, where the local
  // root leads, so expansion still happens in a.
  Globals::setInstalledRoots({remote("host", "/r"), local(dir_ + "/a")});
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {{"path = dir/*"}, {"dir/x", "dir/y"}},
      {{"path = *"}, {"b", "dir", "top"}},
      {{"path = a/*/b", "path = top"}, {"a/*/b", "top"}},
      {{}, {}},
  };
  // Made before the loop, so "*" lists b beside dir and top.
  fs::create_directories(dir_ + "/a/b");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines));
    PrefsScope prefs(c.lines);
    Globals::expandWildcardPaths();
    std::vector<std::string> got;
    for (const Path::t& p : Prefs::read(Globals::paths())) got.push_back(Path::toString(p));
    // Neither the directory listing nor the preference promises a sorted order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.paths);
  }
  // With two remote roots no local directory can be listed, so the expansion is refused.
  Globals::setInstalledRoots({remote("h1", "/r"), remote("h2", "/s")});
  PrefsScope prefs({"path = dir/*"});
  expectFailure<Util::Fatal>(
      [] { Globals::expandWildcardPaths(); },
      "Path dir/* ends with *, but first root (after canonizing) is non-local");
}

TEST_F(GlobalsTest, IgnoreNotWinsOverIgnore) {
  // "a/keep.o" matches both patterns, and the ignorenot one decides.
  PrefsScope prefs({"ignore = Name *.o", "ignorenot = Name keep.o"});
  EXPECT_TRUE(Globals::shouldIgnore(Path::fromString("a/b.o")));
  EXPECT_FALSE(Globals::shouldIgnore(Path::fromString("a/keep.o")));
  EXPECT_FALSE(Globals::shouldIgnore(Path::fromString("a/b.c")));
  // The pattern is added to the existing ones: "a/b.o" is still ignored afterwards.
  Globals::addRegexpToIgnore("Name *.c");
  EXPECT_TRUE(Globals::shouldIgnore(Path::fromString("a/b.c")));
  EXPECT_TRUE(Globals::shouldIgnore(Path::fromString("a/b.o")));
}

TEST_F(GlobalsTest, MergeCommands) {
  PrefsScope prefs({"merge = Name *.txt -> diff3 CURRENT1 CURRENT2"});
  EXPECT_TRUE(Globals::shouldMerge(Path::fromString("d/f.txt")));
  EXPECT_FALSE(Globals::shouldMerge(Path::fromString("d/f.c")));
  // The command is what follows the arrow, with CURRENT1 and CURRENT2 not yet replaced.
  EXPECT_EQ(Globals::mergeCmdForPath(Path::fromString("d/f.txt")), "diff3 CURRENT1 CURRENT2");
}

TEST_F(GlobalsTest, PreferencesGoOnlyToRemoteHosts) {
  // Two local roots: nothing to send and no connection asked for.
  Globals::setInstalledRoots({local(dir_ + "/a"), local(dir_ + "/b")});
  // Returning without an error is the whole check here.
  Lwt_unix::run(Globals::propagatePrefs());
  // A remote root without a connection: the send is attempted.
  Globals::setInstalledRoots({local(dir_ + "/a"), remote("nowhere", "/r")});
  // The error comes from looking up the connection, which shows that the remote root was not
  // passed over.
  expectFailure<Util::Fatal>([] { Lwt_unix::run(Globals::propagatePrefs()); },
                             "Remote.hostConnection");
}

}  // namespace
