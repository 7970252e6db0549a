// Diff and merge with external programs: the command lines and their
// quoting, the diff's temporary copy of a remote file, and the merge's
// decision table driven by one scripted merge program, locally and against
// a server process.
#include <gtest/gtest.h>

#include "files_fixture.h"
#include "os.h"
#include "transport.h"

namespace {

using namespace FilesTest;

// ---- Command lines ----

TEST(DiffCommand, NamesAreQuotedOnceAndNeverScannedAgain) {
  PV_POSIX_ONLY("the POSIX shell's quoting");
  // Each row is a template, the names of the first and second side, and the whole command line
  // wanted. A template without placeholders, like the last, gets both quoted names appended, the
  // first side's before the second's.
  struct {
    std::string tmpl, a, b, cmd;
  } cases[] = {
      {"diff -u CURRENT2 CURRENT1", "/r/a b", "/r/c", "diff -u '/r/c' '/r/a b'"},
      {"diff -u CURRENT2 CURRENT1", "/r/it's", "/r/$(x)", "diff -u '/r/$(x)' '/r/it'\\''s'"},
      // A name holding a placeholder reaches the program under its own name.
      {"diff CURRENT1 CURRENT2", "/r/CURRENT2", "/r/CURRENT1", "diff '/r/CURRENT2' '/r/CURRENT1'"},
      {"mydiff -q", "/r/-x", "/r/y", "mydiff -q '/r/-x' '/r/y'"},
  };
  // In the third row the first side's name is itself /r/CURRENT2. Replacing one placeholder after
  // the other would put the second name inside the first, so the expected line holds only if
  // substituted text is not looked at again.
  for (const auto& c : cases) EXPECT_EQ(Files::formatDiffCmd(c.tmpl, c.a, c.b), c.cmd) << c.tmpl;
}

// NEW is a prefix of NEW1 and NEWARCH, and CURRENTARCH of CURRENTARCHOPT, so the longer word has
// to be tried first. With NEW first, NEW1 would come out as 'o1' followed by a stray 1.
TEST(MergeCommand, PlaceholdersInOnePassLongestFirst) {
  ModelSupport::PrefsScope p(std::vector<std::string>{
      "merge = Name *.txt -> m CURRENT1 CURRENT2 CURRENTARCHOPT NEW1 NEW2 NEWARCH NEW PATH",
      "merge = Name *.arch -> m CURRENTARCH NEW", "merge = Name *.none"});
  // The file arguments arrive already quoted and go in unchanged, even 'c1NEW' with a placeholder
  // inside, while PATH is quoted by the formatter itself. Without an archive CURRENTARCHOPT
  // becomes empty, which leaves the two spaces after 'c2'. Plain NEW stands for the first output,
  // so 'o1' appears twice.
  EXPECT_EQ(Files::formatMergeCmd(g("d/x.txt"), "'c1NEW'", "'c2'", std::nullopt, "'o1'", "'o2'",
                                  "'oa'"),
            "m 'c1NEW' 'c2'  'o1' 'o2' 'oa' 'o1' " + Putil::quotes("d/x.txt"));
  EXPECT_EQ(Files::formatMergeCmd(g("y.arch"), "1", "2", std::string("'A'"), "o1", "o2", "oa"),
            "m 'A' o1");
  // The lambda returns the exception's text so that the whole message can be compared. An empty
  // string would mean that nothing was thrown.
  EXPECT_EQ(
      [] {
        try {
          Files::formatMergeCmd(g("y.arch"), "1", "2", std::nullopt, "o1", "o2", "oa");
        } catch (const Util::Transient& e) {
          return e.message();
        }
        return std::string();
      }(),
      "No archive found, but the 'merge' command template expects one.  (Consider enabling "
      "'backupcurrent' for this file or using CURRENTARCHOPT instead of CURRENTARCH.)");
  // z.other matches none of the merge patterns, and z.none matches one that has no command after
  // an arrow. Both have to fail as transient errors, which concern one path and not the whole run.
  EXPECT_THROW(Files::formatMergeCmd(g("z.other"), "1", "2", std::nullopt, "o1", "o2", "oa"),
               Util::Transient);
  EXPECT_THROW(Files::formatMergeCmd(g("z.none"), "1", "2", std::nullopt, "o1", "o2", "oa"),
               Util::Transient);
}

TEST(MergeCommand, ShowStatus) {
  using K = System::ProcessStatus::Kind;
  EXPECT_EQ(Files::showStatus({K::Exited, 2}), "exited (2)");
  EXPECT_EQ(Files::showStatus({K::Signaled, 9}), "killed with signal 9");
  EXPECT_EQ(Files::showStatus({K::Stopped, 19}), "stopped with signal 19");
}

// ---- Running them on replicas ----

class DiffMerge : public FilesFixture {
 protected:
  void SetUp() override {
    PV_POSIX_ONLY("the scripted programs run under a POSIX shell");
    FilesFixture::SetUp();
  }
  // The names the scans see in replica a: the program's own hidden.
  std::vector<std::string> visibleInA() const {
    // The test for a temporary name looks at the last path component only, so a hidden file inside
    // a directory is recognised as well. hiddenInA is the exact complement: together the two split
    // what listing returns.
    std::vector<std::string> out;
    for (const auto& n : listing("a"))
      if (!Os::isTempFile(fs::path(n).filename().string())) out.push_back(n);
    return out;
  }
  std::vector<std::string> hiddenInA() const {
    std::vector<std::string> out;
    for (const auto& n : listing("a"))
      if (Os::isTempFile(fs::path(n).filename().string())) out.push_back(n);
    return out;
  }
};

// Each name is first synchronized with equal content and then edited on both sides, so both items
// report a change. The files of earlier names stay in place while later ones are tried.
TEST_P(DiffMerge, DiffWithAwkwardNamesInEitherOrderLeavesNoTemporaryFile) {
  for (std::string name : {"a b", "it's", "$(x)", "-lead"}) {
    SCOPED_TRACE(name);
    write("a/" + name, "orig\n");
    write("b/" + name, "orig\n");
    synced();
    write("a/" + name, "one\n");
    write("b/" + name, "two\n");
    // A left-over of an earlier diff against the remote file does not
    // survive.
    if (remote()) write("a/.parivo.diff-" + name + ".parivo.tmp", "stale");
    for (bool firstIsA : {true, false}) {
      std::string cmd, out;
      // Keeps the command and its output for the checks below, in place of a display.
      auto show = [&](const std::string& c, const std::string& o) {
        cmd = c;
        out = o;
      };
      if (firstIsA)
        Files::diff(a_, g(name), itemA(name), b_, g(name), itemB(name), show, 1);
      else
        Files::diff(b_, g(name), itemB(name), a_, g(name), itemA(name), show, 1);
      // The default template names CURRENT2 before CURRENT1, so the second side supplies the minus
      // lines. With a first, the output must hold -two followed by +one, and with b first the
      // reverse.
      std::string first = firstIsA ? "one" : "two", second = firstIsA ? "two" : "one";
      // The default shows replica 2 as the old side.
      EXPECT_NE(out.find("-" + second + "\n+" + first), std::string::npos) << cmd << "\n" << out;
      // rfind with position 0 matches at the start only, so this is a prefix test. The quote right
      // after the option shows that the path was quoted.
      EXPECT_EQ(cmd.rfind("diff -u '", 0), 0u) << cmd;
    }
    // With a server, the copy of b's file is made beside a's file, so replica a is where a
    // left-over would show. This also covers the stale file planted above.
    EXPECT_EQ(hiddenInA(), std::vector<std::string>{});
  }
}

TEST_P(DiffMerge, TheDiffCopyIsRemovedWhenTheDisplayFails) {
  write("a/f", "orig\n");
  write("b/f", "orig\n");
  synced();
  write("a/f", "one\n");
  write("b/f", "two\n");
  // The exception comes from the display callback, at a time when the copy already exists. It has
  // to reach the caller unchanged, and the copy has to be removed on the way out.
  EXPECT_THROW(Files::diff(a_, g("f"), itemA("f"), b_, g("f"), itemB("f"),
                           [](const std::string&, const std::string&) {
                             throw Util::Transient("display failed");
                           },
                           1),
               Util::Transient);
  EXPECT_EQ(listing("a"), std::vector<std::string>{"f"});
}

// The one scripted merge program: its first argument says what it does.
const char* kMergeScript = R"(mode=$1; c1=$2; c2=$3; n1=$4; n2=$5; na=$6
case $mode in
  equal) echo merged > "$n1"; echo merged > "$n2"; exit 0;;
  differ0) echo m1 > "$n1"; echo m2 > "$n2"; exit 0;;
  differ1) echo m1 > "$n1"; echo m2 > "$n2"; exit 1;;
  one0) echo m1 > "$n1"; exit 0;;
  one1) echo m1 > "$n1"; exit 1;;
  only2) echo m2 > "$n2"; exit 0;;
  untouched) exit 0;;
  madeequal) echo same > "$c1"; echo same > "$c2"; exit 0;;
  first) echo edited1 > "$c1"; exit 0;;
  second) echo edited2 > "$c2"; exit 0;;
  both1) echo x1 > "$c1"; echo x2 > "$c2"; exit 1;;
  both0) echo x1 > "$c1"; echo x2 > "$c2"; exit 0;;
  del2) rm "$c2"; exit 0;;
  del1) rm "$c1"; exit 0;;
  delboth0) rm "$c1" "$c2"; exit 0;;
  delboth1) rm "$c1" "$c2"; exit 1;;
  report) echo "to out"; echo "to err" >&2; echo m1 > "$n1"; exit 0;;
esac
exit 3
)";

class Merge : public DiffMerge {
 protected:
  // The placeholders follow the mode in the order in which the script reads $2 to $6, so the two
  // must be changed together. The pattern matches only the name f, the path that conflict and
  // merge use.
  void mergePrefs(const std::string& mode, std::vector<std::string> more = {}) {
    write("script.sh", kMergeScript);
    more.push_back("merge = Name f -> sh " + abs("script.sh") + " " + mode +
                   " CURRENT1 CURRENT2 NEW1 NEW2 NEWARCH");
    prefs(more);
  }
  // Both sides edited since the last synchronization.
  void conflict() {
    // Writing equal content and synchronizing again puts files and archives back to a common
    // state. That is what lets one test run many modes on the same path.
    write("a/f", "orig\n");
    write("b/f", "orig\n");
    synced();
    write("a/f", "A\n");
    write("b/f", "B\n");
  }
  // Returns the outcome as text: "no failure", or the kind of the exception followed by its
  // message. The confirmation callback keeps the title and the report for later checks and replies
  // with the given answer, where false cancels the merge.
  std::string merge(bool answer = true) {
    return failureOf([&] {
      Lwt_unix::run(Files::merge(a_, g("f"), itemA("f"), b_, g("f"), itemB("f"), 1,
                                 [&](const std::string& title, const std::string& text) {
                                   title_ = title;
                                   text_ = text;
                                   return answer;
                                 }));
    });
  }
  // Whether the archives now record what replica a holds, on both sides.
  bool archivesRecordTheResult() {
    // Only replica a is read from disk, so a caller that cares about b's content has to check it
    // separately. The result is false as soon as one of the three entries is not a file.
    Update::archive now = archiveOf(a_.fspath, Path::local());
    const auto* disk = std::get_if<Update::ArchiveFile>(&entryAt(now, g("f")));
    // entryAt returns a reference into the archive it is given, and the pointers below point there
    // too. The archives are therefore held in variables, since a temporary would be gone before
    // the comparison.
    Update::archive archA = storedA(), archB = storedB();
    const auto* sa = std::get_if<Update::ArchiveFile>(&entryAt(archA, g("f")));
    const auto* sb = std::get_if<Update::ArchiveFile>(&entryAt(archB, g("f")));
    return disk && sa && sb && sa->fingerprint == disk->fingerprint &&
           sb->fingerprint == disk->fingerprint;
  }
  std::string title_, text_;
};

// Exit status 0 with differing outputs puts the first one on both sides (differ0), while a nonzero
// status gives each side its own and leaves the conflict open (differ1). Without outputs the
// edited inputs count: a single changed one wins, the second wins if both changed (both0), and if
// one was deleted the other is taken. Every row with a failure leaves A and B as they were.
TEST_P(Merge, TheDecisionTable) {
  const std::string none = "no failure";
  // The columns are the script's mode, the final content of a and of b, the failure text, and
  // whether both archives record a's content afterwards.
  struct Row {
    std::string mode, a, b, failure;
    bool archived;
  } rows[] = {
      {"equal", "merged\n", "merged\n", none, true},
      {"differ0", "m1\n", "m1\n", none, true},
      {"differ1", "m1\n", "m2\n", none, false},
      {"one0", "m1\n", "m1\n", none, true},
      {"one1", "A\n", "B\n",
       "Transient: One output detected but merge command returned nonzero exit status\n", false},
      {"only2", "A\n", "B\n",
       "Transient: The merge program left an output without a first one; nothing was written "
       "back",
       false},
      {"untouched", "A\n", "B\n", "Transient: Merge program didn't change either temp file",
       false},
      {"madeequal", "same\n", "same\n", none, true},
      {"first", "edited1\n", "edited1\n", none, true},
      {"second", "edited2\n", "edited2\n", none, true},
      {"both1", "A\n", "B\n",
       "Transient: Error: the merge function changed both of its inputs but did not make them "
       "equal",
       false},
      {"both0", "x2\n", "x2\n", none, true},
      {"del2", "A\n", "A\n", none, true},
      {"del1", "B\n", "B\n", none, true},
      {"delboth0", "A\n", "B\n",
       "Transient: Error: the merge program deleted both of its inputs and generated no output!",
       false},
      {"delboth1", "A\n", "B\n",
       "Transient: Error: the merge program failed and did not leave both files equal", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    mergePrefs(r.mode);
    // Has to come before each merge, because the previous row may have changed both replicas and
    // their archives.
    conflict();
    EXPECT_EQ(merge(), r.failure);
    EXPECT_EQ(read("a/f"), r.a);
    EXPECT_EQ(read("b/f"), r.b);
    EXPECT_EQ(archivesRecordTheResult(), r.archived);
    // The listing includes the program's hidden names, so this proves that the working files are
    // gone after failed merges too.
    EXPECT_EQ(listing("a"), std::vector<std::string>{"f"});
    EXPECT_EQ(title_, "Results of merging f");
  }
}

TEST_P(Merge, TheReportReachesTheConfirmationAndCancellingChangesNothing) {
  mergePrefs("report");
  conflict();
  // The script leaves one output and exits with 0, which would succeed if confirmed, as the one0
  // row shows. The refusal alone is what stops it.
  EXPECT_EQ(merge(false), "Transient: Merge command canceled by the user");
  EXPECT_NE(text_.find("to out"), std::string::npos) << text_;
  EXPECT_NE(text_.find("to err"), std::string::npos) << text_;
  EXPECT_EQ(read("a/f"), "A\n");
  EXPECT_EQ(read("b/f"), "B\n");
  EXPECT_FALSE(archivesRecordTheResult());
  EXPECT_EQ(listing("a"), std::vector<std::string>{"f"});
}

TEST_P(Merge, KeptWorkingFilesAreHiddenFromScans) {
  mergePrefs("equal", {"keeptempfilesaftermerge = true"});
  conflict();
  EXPECT_EQ(merge(), "no failure");
  // All five kept files must carry names that the temporary-file test recognises, or the next scan
  // would take them for new files of the user.
  EXPECT_EQ(visibleInA(), std::vector<std::string>{"f"});
  // The extra parentheses keep the commas of the list from splitting the macro's arguments.
  EXPECT_EQ(hiddenInA(), (std::vector<std::string>{
                             ".parivo.merge1-f.parivo.tmp", ".parivo.merge2-f.parivo.tmp",
                             ".parivo.mergearch-f.parivo.tmp", ".parivo.mergenew1-f.parivo.tmp",
                             ".parivo.mergenew2-f.parivo.tmp"}));
}

// A merge item goes through the merge itself, with the interface's
// confirmation, and writes no begin or end line.
TEST_P(Merge, AMergeItemIsMergedWithTheInterfacesConfirmation) {
  mergePrefs("equal", {"logfile = " + abs("parivo.log")});
  conflict();
  // The item is put together by hand, as reconciliation would deliver it: a file modified on both
  // sides, with the direction set to merge.
  Common::difference d;
  d.rc1.typ = Fileinfo::typ::FILE;
  d.rc1.status = Common::status::Modified;
  d.rc1.ui = itemA("f");
  d.rc2.typ = Fileinfo::typ::FILE;
  d.rc2.status = Common::status::Modified;
  d.rc2.ui = itemB("f");
  d.direction = d.defaultDirection = Common::direction::Merge;
  int asked = 0;
  Lwt_unix::run(Transport::propagate(a_, b_, Common::reconItem{g("f"), g("f"), Common::Different{d}},
                                     1, [&](const std::string& title, const std::string&) {
                                       asked++;
                                       EXPECT_EQ(title, "Results of merging f");
                                       return true;
                                     }));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(read("a/f"), "merged\n");
  EXPECT_EQ(read("b/f"), "merged\n");
  EXPECT_TRUE(archivesRecordTheResult());
  std::string log = read("parivo.log");
  // The log must show that the merge command ran, so that the missing begin line cannot be
  // explained by an empty log.
  EXPECT_NE(log.find("Merge command: sh "), std::string::npos) << log;
  EXPECT_EQ(log.find("[BGN]"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Hosts, DiffMerge, ::testing::Values(Side::Local, Side::Server), sideName);
// Tests belong to the suite named in their TEST_P, so deriving Merge from DiffMerge does not bring
// it the instantiation above.
INSTANTIATE_TEST_SUITE_P(Hosts, Merge, ::testing::Values(Side::Local, Side::Server), sideName);

}  // namespace
