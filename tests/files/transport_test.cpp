// Propagating one item: the skips, each action kind between two local roots
// and between a local root and a server process, the log lines framing
// every action, failures, the propagation limit and the batch banners.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "abort.h"
#include "fault_ops.h"
#include "files_fixture.h"
#include "pbase/trace.h"
#include "transport.h"

namespace {

using namespace FilesTest;

// The suite is instantiated for Side::Local and Side::Server, so each expectation here has to hold
// on both, or the test skips itself. A test usually builds an item with item() and rc(), runs it,
// then compares takeLog() and the files under a/ and b/.
class TransportTest : public FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    logPrefs({});
  }
  // The logfile line is added to whatever a test passes, so a test that changes maxthreads or
  // stream still names the file that takeLog() reads.
  void logPrefs(std::vector<std::string> lines) {
    lines.push_back("logfile = " + abs("parivo.log"));
    prefs(lines);
  }
  // Returns what was logged since the last call and empties the log, so each expectation sees only
  // the lines of the actions run since then.
  std::string takeLog() {
    // The content transfer's own shortcut lines (the server shares this
    // machine's disk) are not this module's.
    std::string s, all = read("parivo.log");
    std::size_t at = 0;
    while (at < all.size()) {
      std::size_t end = all.find('\n', at);
      // The newline is kept as part of the line, so the result compares byte for byte. With
      // "ab\ncd" the first turn takes 0 to 3, and the second finds no newline and takes the rest
      // up to 5.
      end = end == std::string::npos ? all.size() : end + 1;
      std::string line = all.substr(at, end - at);
      // Searching backwards from position 0 can match only at 0, which makes this a prefix test.
      if (line.rfind("Shortcut: ", 0) != 0) s += line;
      at = end;
    }
    // Emptied, not removed: the log stays open.
    std::ofstream(abs("parivo.log"), std::ios::binary | std::ios::trunc);
    return s;
  }
  static Common::replicaContent rc(Fileinfo::typ typ, Common::status status,
                                   Common::updateItem ui, Props::t desc = Props::dummy()) {
    Common::replicaContent c;
    c.typ = typ;
    c.status = status;
    c.ui = std::move(ui);
    c.desc = std::move(desc);
    return c;
  }
  // Both replicas get the same path, and the default direction equals the chosen one. A Problem
  // item cannot be built here; the test that needs one makes it directly.
  static Common::reconItem item(const std::string& path, Common::replicaContent rc1,
                                Common::replicaContent rc2, Common::direction d) {
    Common::difference diff;
    diff.rc1 = std::move(rc1);
    diff.rc2 = std::move(rc2);
    diff.direction = d;
    diff.defaultDirection = d;
    return Common::reconItem{g(path), g(path), Common::Different{diff}};
  }
  // Handed to every propagate() call as the merge confirmation. A call marks the test failed but
  // returns false instead of throwing, so the checks after it still run.
  static bool neverAsked(const std::string&, const std::string&) {
    ADD_FAILURE() << "no merge confirmation expected";
    return false;
  }
  // Blocks until the action is finished. A failed action comes out of here as an exception, which
  // the failure tests catch with failureOf().
  void run(const Common::reconItem& ri, int id = 1) {
    Lwt_unix::run(Transport::propagate(a_, b_, ri, id, neverAsked));
  }
  // Expected log lines are built from the roots' own printed form, so the same text serves for a
  // local root and a server's.
  std::string ra() const { return Common::root2string(a_); }
  std::string rb() const { return Common::root2string(b_); }
};

TEST_P(TransportTest, ProblemsAndConflictsAreSkippedWithTheirLineAndNothingChanges) {
  write("a/f", "x");
  write("b/f", "y");
  run(Common::reconItem{g("f"), g("f"), Common::Problem{"both sides broken"}});
  run(item("f", rc(Fileinfo::typ::FILE, Common::status::Modified, itemA("f")),
           rc(Fileinfo::typ::FILE, Common::status::Modified, itemB("f")),
           Common::direction::Conflict));
  // The log is taken once for both runs, so this also shows that a skip writes no [BGN] or [END]
  // line. A problem adds its reason, indented by two spaces; a conflict has none to add.
  EXPECT_EQ(takeLog(), "[ERROR] Skipping f\n  both sides broken\n[CONFLICT] Skipping f\n");
  EXPECT_EQ(read("a/f"), "x");
  EXPECT_EQ(read("b/f"), "y");
}

// Each action kind, in each direction, with its begin and end lines.
TEST_P(TransportTest, EachActionKindWithItsLogLines) {
  PV_POSIX_ONLY("permission bits");
  write("a/del", "x");
  write("b/del", "x");
  write("a/props", "p");
  write("b/props", "p");
  write("a/upd", "old");
  write("b/upd", "old");
  // Everything before this is common ground for both replicas; the edits after it are the
  // differences the items below describe. Moving an edit above this call would leave its item with
  // nothing to propagate.
  synced();
  write("b/back", "from b");
  fs::remove(abs("a/del"));
  fs::permissions(abs("a/props"), fs::perms(0600));
  write("a/upd", "new contents");
  write("a/d/new", "created");

  // The copy in b did not change, so its properties are taken from the archive entry, while those
  // of a come from its update item.
  Props::t bProps = archivedProps(entryAt(archB_, g("props")));
  Common::updateItem aProps = itemA("props");
  // All items are built before the first one runs, so each update item describes the tree as it
  // was before any action. The names do not overlap, so no action makes a later item stale.
  struct Case {
    Common::reconItem ri;
    std::string log;
  } cases[] = {
      {item("del", rc(Fileinfo::typ::ABSENT, Common::status::Deleted, itemA("del")),
            rc(Fileinfo::typ::FILE, Common::status::Unchanged, itemB("del")),
            Common::direction::Replica1ToReplica2),
       "[BGN] Deleting del from " + rb() + "\n[END] Deleting del\n"},
      {item("props", rc(Fileinfo::typ::FILE, Common::status::PropsChanged, aProps, propsOf(aProps)),
            rc(Fileinfo::typ::FILE, Common::status::Unchanged, itemB("props"), bProps),
            Common::direction::Replica1ToReplica2),
       "[BGN] Copying properties for props from " + ra() + " to " + rb() +
           "\n[END] Copying properties for props\n"},
      {item("upd", rc(Fileinfo::typ::FILE, Common::status::Modified, itemA("upd")),
            rc(Fileinfo::typ::FILE, Common::status::Unchanged, itemB("upd")),
            Common::direction::Replica1ToReplica2),
       "[BGN] Updating file upd from " + ra() + " to " + rb() + "\n[END] Updating file upd\n"},
      {item("d", rc(Fileinfo::typ::DIRECTORY, Common::status::Created, itemA("d")),
            rc(Fileinfo::typ::ABSENT, Common::status::Unchanged, itemB("d")),
            Common::direction::Replica1ToReplica2),
       "[BGN] Copying d from " + ra() + " to " + rb() + "\n[END] Copying d\n"},
      {item("back", rc(Fileinfo::typ::ABSENT, Common::status::Unchanged, itemA("back")),
            rc(Fileinfo::typ::FILE, Common::status::Created, itemB("back")),
            Common::direction::Replica2ToReplica1),
       "[BGN] Copying back from " + rb() + " to " + ra() + "\n[END] Copying back\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Path::toString(c.ri.path1));
    run(c.ri);
    // Taken inside the loop, so lines cannot be credited to the wrong action. A deletion names
    // just the root it deletes from; the other kinds name source and destination.
    EXPECT_EQ(takeLog(), c.log);
  }
  EXPECT_FALSE(there("b/del"));
  EXPECT_EQ(perms("b/props"), 0600);
  EXPECT_EQ(read("b/upd"), "new contents");
  EXPECT_EQ(read("b/d/new"), "created");
  EXPECT_EQ(read("a/back"), "from b");
}

TEST_P(TransportTest, AFileUpdateIsGivenTheLengthsOfTheUnchangedDestination) {
  write("a/f", "12345");
  write("b/f", "12345");
  synced();
  write("a/f", "a longer new content");
  // The source now has 20 bytes, so the 5 expected here can come only from the destination, whose
  // length is the one recorded at the last synchronization.
  auto [data, ress] = Transport::fileSize(itemA("f"), itemB("f"));
  EXPECT_EQ(data, 5);
  EXPECT_EQ(ress, 0);
  // A destination changed itself gives its own new length.
  write("b/f", "123");
  auto [data2, ress2] = Transport::fileSize(itemA("f"), itemB("f"));
  EXPECT_EQ(data2, 3);
  EXPECT_EQ(ress2, 0);
}

TEST_P(TransportTest, AFailedActionLogsFailedWithoutAnEndLineAndPassesTheFailureOn) {
  write("a/f", "x");
  write("b/f", "x");
  synced();
  fs::remove(abs("a/f"));
  // Captured before the edit below, so the item claims an unchanged file that the disk no longer
  // holds. Taken after the edit, it would describe the new contents and nothing would be stale.
  Common::updateItem seen = itemB("f");
  write("b/f", "edited meanwhile");
  std::string failure = failureOf([&] {
    run(item("f", rc(Fileinfo::typ::ABSENT, Common::status::Deleted, itemA("f")),
             rc(Fileinfo::typ::FILE, Common::status::Unchanged, seen),
             Common::direction::Replica1ToReplica2));
  });
  // This must stop the test on a mismatch: the next line cuts off the prefix by its length, and
  // substr throws if the text is shorter than that.
  ASSERT_EQ(failure.rfind("Transient: ", 0), 0u) << failure;
  std::string message = failure.substr(std::string("Transient: ").size());
  // The log carries the bare message, without the "Transient: " that failureOf() puts before it.
  EXPECT_EQ(takeLog(), "[BGN] Deleting f from " + rb() + "\nFailed: " + message + "\n");
  EXPECT_EQ(read("b/f"), "edited meanwhile");
}

TEST_P(TransportTest, MergingAFileWithADirectoryFailsWithoutTouchingEither) {
  write("a/f", "x");
  write("b/f/g", "y");
  std::string failure = failureOf([&] {
    run(item("f", rc(Fileinfo::typ::FILE, Common::status::Created, itemA("f")),
             rc(Fileinfo::typ::DIRECTORY, Common::status::Created, itemB("f")),
             Common::direction::Merge));
  });
  EXPECT_EQ(failure, "Transient: Can only merge two existing files");
  // Unlike the failed deletion above, this is refused before the begin line, so the log stays
  // empty.
  EXPECT_EQ(takeLog(), "");
  EXPECT_EQ(read("a/f"), "x");
  EXPECT_EQ(read("b/f/g"), "y");
}

TEST_P(TransportTest, ThePropagationLimitFollowsThePreferences) {
  // A positive maxthreads is the limit itself. With 0 or a negative value the limit depends on
  // stream: 20 without it, 1000 with it.
  logPrefs({"maxthreads = 3"});
  EXPECT_EQ(Transport::propagationLimit(), 3);
  logPrefs({"maxthreads = 0", "stream = false"});
  EXPECT_EQ(Transport::propagationLimit(), 20);
  logPrefs({"maxthreads = -2", "stream = true"});
  EXPECT_EQ(Transport::propagationLimit(), 1000);
}

// New files copied from the server's replica into the local one: every
// action waits for the server, so all that the limit admits are in flight
// when the first one renames its copy into place (the hook on rename).
TEST_P(TransportTest, AtMostTheLimitOfActionsRunAtOnce) {
  if (!remote()) GTEST_SKIP() << "local copies finish without waiting";
  // More than either limit below, so the limit and not the number of items bounds what is in
  // flight.
  const int kItems = 30;
  for (auto [setting, limit] : {std::pair{"1", 1}, std::pair{"0", 20}}) {
    SCOPED_TRACE(setting);
    logPrefs({std::string("maxthreads = ") + setting, "stream = false"});
    synced();
    std::vector<Common::reconItem> items;
    for (int i = 0; i < kItems; i++) {
      // The setting is part of the name, giving r1f0 in the first round and r0f0 in the second, so
      // the second round creates files that the first has not already copied.
      std::string n = std::string("r") + setting + "f" + std::to_string(i);
      write("b/" + n, "new " + n);
      items.push_back(item(n, rc(Fileinfo::typ::ABSENT, Common::status::Unchanged, itemA(n)),
                           rc(Fileinfo::typ::FILE, Common::status::Created, itemB(n)),
                           Common::direction::Replica2ToReplica1));
    }
    // Declared outside the block because it is read after the hook is gone.
    long most = 0;
    {
      TestSupport::ReplicaFaultScope faults;
      // Samples the number of running actions at each rename and keeps the highest.
      faults.ops().onCall("rename", [&](int, const std::string&) {
        most = std::max(most, Transport::actionRegion().state().count);
      });
      // All actions are started before any is waited for. Running them through run() would finish
      // each before the next began, and the count could never pass 1.
      std::vector<Lwt::thread<void>> threads;
      for (int i = 0; i < kItems; i++)
        threads.push_back(Transport::propagate(a_, b_, items[i], i + 1, neverAsked));
      for (auto& t : threads) Lwt_unix::run(t);
    }
    // Equality checks both sides: the limit is not exceeded, and it is actually reached.
    EXPECT_EQ(most, limit);
    for (const auto& ri : items)
      EXPECT_EQ(read("a/" + Path::toString(ri.path1)), "new " + Path::toString(ri.path1));
    // The text is dropped; the call only empties the log before the next round.
    takeLog();
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, TransportTest, ::testing::Values(Side::Local, Side::Server),
                         sideName);

// The banners, at a local time of 09:05:07.995 on 3 March 2012.
TEST(TransportBanners, TimeFieldsPrefixAndSuffix) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 112 and 2 mean March 2012.
  tm.tm_year = 112;
  tm.tm_mon = 2;
  tm.tm_mday = 3;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  // Lets mktime decide whether daylight saving applies, so the banner's local time is 09:05 in
  // whatever zone the test runs.
  tm.tm_isdst = -1;
  double t = static_cast<double>(std::mktime(&tm));
  std::string name = Putil::nameAndVersion();
  // The banners show the name in capitals. The unsigned char parameter matters because toupper is
  // undefined for negative values other than EOF.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  {
    ModelSupport::PrefsScope p;
    // Hundredths are cut, not rounded: .995 here and .9999 below both print as .99, where rounding
    // would have to carry into the seconds.
    EXPECT_EQ(Transport::startBanner(t + 0.995),
              "\n\n" + name + " started propagating changes at 09:05:07.99 on 03 Mar 2012\n");
    EXPECT_EQ(Transport::finishBanner(t + 0.9999),
              name + " finished propagating changes at 09:05:07.99 on 03 Mar 2012\n\n\n");
  }
  // Either preference alone removes the blank lines around the banners and leaves the text as it
  // is.
  for (const char* quiet : {"terse = true", "batch = true"}) {
    ModelSupport::PrefsScope p(std::vector<std::string>{quiet});
    EXPECT_EQ(Transport::startBanner(t),
              name + " started propagating changes at 09:05:07.00 on 03 Mar 2012\n");
    EXPECT_EQ(Transport::finishBanner(t),
              name + " finished propagating changes at 09:05:07.00 on 03 Mar 2012\n");
  }
  Prefs::resetToDefaults();
}

TEST(TransportBanners, LogStartClearsTheErrorCountsOfTheLastBatch) {
  ModelSupport::PrefsScope p(std::vector<std::string>{"maxerrors = 1"});
  // With maxerrors at 1, a single error against id 7 is enough to make check(7) throw. That throw
  // is needed first, or the quiet check after logStart() would prove nothing.
  Abort::file(7);
  EXPECT_THROW(Abort::check(7), Util::Transient);
  Transport::logStart();
  EXPECT_NO_THROW(Abort::check(7));
  Prefs::resetToDefaults();
}

}  // namespace
