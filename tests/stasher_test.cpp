// Backups: their names, the fatal naming settings, the ignore patterns that
// keep backups from being synchronized, rotation of versions in both
// locations, and the copies of current versions for merges.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fault_ops.h"
#include "fileinfo.h"
#include "globals.h"
#include "model_support.h"
#include "os.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "stasher.h"
#include "system/failure.h"
#include "temp_replica.h"
#include "test_support.h"
#include "tree.h"
#include "update.h"
#include "xferhint.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::expectFailure;

// Adds to the temporary replica a central backup directory beside it, control over what the
// environment shows, and a preference scope that a test can replace as it goes along.
class StasherTest : public TestSupport::TempReplica {
 protected:
  void SetUp() override {
    TempReplica::SetUp();
    // The central place is chosen from the environment first: these tests
    // must not see whatever the machine running them has set.
    for (const char* var : {"ZURUZAZEDOVEVUD", "PARIVOMIRRORDIR"}) {
      std::string name = var;
      // Hides the variable from the code under test until its name is put into shown_. The hook
      // looks at shown_ on each call, so a test can reveal a variable at any point. The name is
      // captured by value because the loop's string is gone by the time the hook runs.
      env_.ops().onCall("getenv", [this, name](int, const std::string& arg) {
        if (arg == name && !shown_.count(name)) throw Failure::NotFound();
      });
    }
    // Comes after the base class's SetUp, because the path is worked out from dir_.
    fs::create_directory(centralAbs(""));
  }
  void TearDown() override {
    std::error_code ec;
    // The form with an error code does not throw, so a failed removal cannot keep the base class
    // from cleaning up.
    fs::remove_all(centralAbs(""), ec);
    TempReplica::TearDown();
  }
  // A central backup directory beside the replica.
  std::string central() const { return fs::path(dir_).filename().string() + "-backups"; }
  // For a replica at /tmp/r this gives /tmp/r-backups, and /tmp/r-backups/d/f for "d/f". An empty
  // rel gives the directory without a trailing slash, as the comparisons with Fspath::toString
  // need it.
  std::string centralAbs(const std::string& rel) const {
    std::string d = fs::path(dir_).parent_path().generic_string() + "/" + central();
    return rel.empty() ? d : d + "/" + rel;
  }
  // Preferences set and backups prepared on this host.
  void configure(std::vector<std::string> lines) {
    lines.push_back("backupdir = " + centralAbs(""));
    // emplace destroys the scope of the previous configure before it makes the new one, so a table
    // of cases can call this repeatedly without nesting the scopes.
    prefs_.emplace(lines);
    // Must follow the preferences: start-up checks the naming and location settings, and the
    // ignore pattern depends on them.
    Stasher::initBackupsLocal();
  }
  // Describes the file as it is on disk now, as an archive entry with its properties, fingerprint
  // and stamps. The file must exist, so call this before a backup takes it away.
  Update::archive archived(const std::string& rel) const {
    Fileinfo::t info = Fileinfo::get(false, root_, p(rel));
    return Update::ArchiveFile{info.props, Os::fingerprint(root_, p(rel), info),
                               Fileinfo::stamp(info), Fileinfo::ressStamp(info)};
  }
  // Replaces a file the way an update would: the old contents are backed up, then the new ones
  // written. The first write of a path finds nothing to back up, so n calls with different data
  // make n - 1 backups.
  void overwrite(const std::string& rel, const std::string& data,
                 Stasher::backupMode mode = Stasher::backupMode::AndRemove) {
    if (there(rel)) Stasher::backup(root_, p(rel), mode, archived(rel));
    write(rel, data);
  }
  // Reads a file by absolute path, for places outside the replica. A file that cannot be opened
  // reads as an empty string, so a missing backup shows up as wrong contents.
  std::string readAt(const std::string& absPath) const {
    std::ifstream in(absPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> listing(const std::string& absDir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(absDir))
      out.push_back(fs::relative(e.path(), absDir).generic_string());
    // Directory iteration has no fixed order; sorting makes the listing comparable. Directories
    // are listed along with the files in them.
    std::sort(out.begin(), out.end());
    return out;
  }

  TestSupport::OpsFaultScope env_;
  // Names of the variables the getenv hook lets through. Each test starts with none.
  std::set<std::string> shown_;
  // Optional so that configure can end one scope and begin another within a single test.
  std::optional<ModelSupport::PrefsScope> prefs_;
};

TEST_F(StasherTest, NamingFunctionsOfOnePreferenceText) {
  struct Case {
    std::string text;
    std::string version3;
  };
  // Text around the tag is kept as it stands and the tag becomes the number. Text without a tag
  // gives the same result for every version, which is why start-up has to insist on a tag
  // somewhere.
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"bak", "bak"},
                                         {"$VERSION", "3"},
                                         {".bak.$VERSION.", ".bak.3."},
                                         {"$VERSION~", "3~"},
                                         {"~$VERSION", "~3"}}) {
    EXPECT_EQ(Stasher::makeFun(c.text)(3), c.version3) << c.text;
  }
  expectFailure<Util::Fatal>(
      [] { Stasher::makeFun("a$VERSION.b$VERSION"); },
      "The tag $VERSION should only appear once in the backupprefix and backupsuffix "
      "preferences.");
}

TEST_F(StasherTest, BackupNamesByLocationPrefixAndSuffix) {
  struct Case {
    std::vector<std::string> prefs;
    std::string path;
    int version;
    std::string name;
  };
  // A central version 0 keeps the file's own name, since it lies in another tree; a local one must
  // be renamed or it would clash with the file itself. A slash in the prefix makes a directory
  // beside the file: "old/$VERSION." turns version 1 of d/f into d/old/1.f.
  const std::vector<Case> cases = {
      {{}, "docs/a.txt", 0, "docs/a.txt"},
      {{}, "docs/a.txt", 2, "docs/.bak.2.a.txt"},
      {{"backuploc = local"}, "docs/a.txt", 0, "docs/.bak.0.a.txt"},
      {{"backuploc = local"}, "a.txt", 1, ".bak.1.a.txt"},
      {{"backuploc = local", "backupprefix = $VERSION"}, "d/f", 2, "d/2f"},
      {{"backuploc = local", "backupprefix = old/$VERSION."}, "d/f", 1, "d/old/1.f"},
      {{"backupprefix = old/$VERSION."}, "d/f", 0, "d/f"},
      {{"backupprefix = old/$VERSION."}, "d/f", 1, "d/old/1.f"},
      {{"backuploc = local", "backupprefix = bak.", "backupsuffix = .~$VERSION~"},
       "f",
       1,
       "bak.f.~1~"},
      {{"backuploc = local", "backupprefix =", "backupsuffix = .$VERSION"}, "d/f", 2, "d/f.2"},
  };
  for (const Case& c : cases) {
    configure(c.prefs);
    EXPECT_EQ(Path::toString(Stasher::makeBackupName(p(c.path), c.version)), c.name)
        << c.path << " " << c.version << " " << (c.prefs.empty() ? "" : c.prefs.back());
  }
}

TEST_F(StasherTest, APrefixThatLeavesTheBackupPlaceIsRefused) {
  for (std::string prefix : {"../$VERSION.", "a//$VERSION."}) {
    // Start-up accepts these prefixes. The refusal comes when a name is built, and as a transient
    // failure, which concerns one path and not the whole run.
    configure({"backuploc = local", "backupprefix = " + prefix});
    EXPECT_THROW(Stasher::makeBackupName(p("d/f"), 1), Util::Transient) << prefix;
  }
}

TEST_F(StasherTest, FatalNamingAndLocationSettings) {
  struct Case {
    std::vector<std::string> prefs;
    std::string text;
  };
  const std::string noTag = "Either backupprefix or backupsuffix must contain '$VERSION'";
  // One tag is required and one is the limit for each text. A prefix with a tag only before its
  // last slash is refused as well, since every file name in that directory would then be the same
  // for all versions.
  const std::vector<Case> cases = {
      {{"backupprefix = $VERSION.$VERSION."},
       "The tag $VERSION should only appear once in the backupprefix and backupsuffix "
       "preferences."},
      {{"backupsuffix = $VERSION$VERSION"},
       "The tag $VERSION should only appear once in the backupprefix and backupsuffix "
       "preferences."},
      {{"backupprefix = bak"}, noTag},
      {{"backupprefix = bak", "backuploc = local"}, noTag},
      // The tag in the directory part names no version of a file.
      {{"backupprefix = $VERSION/bak.", "backuploc = local"}, noTag},
      {{"backups = true", "backup = Name *.txt"},
       "Both old 'backups' preference and new 'backup' preference are set!"},
      {{"backups = true", "backupnot = Name *.txt"},
       "Both old 'backups' preference and new 'backup' preference are set!"},
      // Found at start-up, not by the first backup in the middle of a copy.
      {{"backuploc = elsewhere", "backup = Name *"},
       "backuplocation preference should be set to central or local."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = c.prefs;
    lines.push_back("backupdir = " + centralAbs(""));
    // Sets the preferences without configure, which would run the start-up check itself and throw
    // outside expectFailure.
    ModelSupport::PrefsScope scope(lines);
    expectFailure<Util::Fatal>([] { Stasher::initBackupsLocal(); }, c.text);
  }

  // A value set after the start-up is refused where it is used.
  configure({"backup = Name *"});
  // Loaded after start-up has passed its check, so the bad location is first met by the backup
  // itself.
  Prefs::loadStrings({"backuploc = elsewhere"});
  write("f", "x");
  expectFailure<Util::Fatal>(
      [&] { Stasher::backup(root_, p("f"), Stasher::backupMode::AndRemove, archived("f")); },
      "backuplocation preference should be set to central or local.");
  // The failure must come before the file is touched, or its only copy would be lost.
  EXPECT_EQ(read("f"), "x");
}

TEST_F(StasherTest, IgnorePatternsKeepBackupsOutOfTheSynchronization) {
  struct Case {
    std::vector<std::string> prefs;
    std::optional<std::string> pattern;
    std::vector<std::string> ignored, kept;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, {"x.parivo.bak", "d/y.parivo.bak"}, {"d/.bak.1.f", ".bak.0.f"}},
      {{"backuploc = local"},
       R"(Regex (.*/)?\.bak\.[0-9]+\..*)",
       {"d/.bak.1.f", ".bak.0.f", "a/b/.bak.12.x.txt", "x.parivo.bak"},
       {"d/.bak.f", "d/bak.1.f", "d/x.bak.1.f", "d/.bak.1"}},
      {{"backups = true"}, R"(Regex (.*/)?\.bak\.[0-9]+\..*)", {"d/.bak.1.f"}, {"d/f"}},
      {{"backuploc = local", "backupprefix = old/$VERSION."},
       "Regex (.*/)?old",
       {"old", "d/old"},
       {"d/older", "d/1.f", "bold"}},
      {{"backuploc = local", "backupprefix =", "backupsuffix = ~$VERSION"},
       "Regex (.*/)?.*~[0-9]+",
       {"d/f~1", "f~22"},
       {"d/f~", "d/f~x"}},
      // Every character the pattern engine gives a meaning stands for itself.
      {{"backuploc = local", "backupprefix = (a|b){2}+^[x]*?$VERSION."},
       R"(Regex (.*/)?\(a\|b\)\{2}\+\^\[x]\*\?[0-9]+\..*)",
       {"d/(a|b){2}+^[x]*?7.f"},
       {"d/a7.f", "d/aa7.f", "d/(a|b){2}+^x7.f", "d/(a|b)(a|b)+^[x]*?7.f"}},
      // An arrow, which would cut the clause in two.
      {{"backuploc = local", "backupprefix = a->b/x->$VERSION."},
       "Regex (.*/)?a-[>]b",
       {"a->b", "d/a->b"},
       {"a-", "d/a-", "a->bc"}},
  };
  for (const Case& c : cases) {
    configure(c.prefs);
    EXPECT_EQ(Stasher::backupIgnorePattern(), c.pattern);
    // The pattern is also tried through Globals, which shows that start-up has added it to what is
    // ignored and that it is read there as intended.
    for (const std::string& path : c.ignored)
      EXPECT_TRUE(Globals::shouldIgnore(Path::fromString(path))) << path;
    for (const std::string& path : c.kept)
      EXPECT_FALSE(Globals::shouldIgnore(Path::fromString(path))) << path;
  }
  // The old preference alone selects every path and keeps the backups inside the replica, as the
  // local location does.
  configure({"backups = true"});
  EXPECT_TRUE(Stasher::shouldBackup(p("any/file")));
  EXPECT_EQ(Stasher::stashDirectory(root_), root_);
}

TEST_F(StasherTest, CentralRotationKeepsTheNewestVersions) {
  struct Case {
    int maxbackups;
    std::vector<std::string> listing;
    std::vector<std::pair<std::string, std::string>> contents;
  };
  // Five writes back up v1 to v4. With maxbackups at 2, version 0 holds v4, versions 1 and 2 hold
  // v3 and v2, and v1 has been dropped. With 0, version 0 is still kept, so v4 survives.
  const std::vector<Case> cases = {
      {2,
       {"d", "d/.bak.1.f", "d/.bak.2.f", "d/f"},
       {{"d/f", "v4"}, {"d/.bak.1.f", "v3"}, {"d/.bak.2.f", "v2"}}},
      {0, {"d", "d/f"}, {{"d/f", "v4"}}},
  };
  for (const Case& c : cases) {
    // Both trees are emptied between cases; otherwise the backups of the first case would be
    // rotated into the second.
    fs::remove_all(centralAbs("d"));
    fs::remove_all(abs("d"));
    configure({"backup = Name *", "maxbackups = " + std::to_string(c.maxbackups)});
    fs::create_directory(abs("d"));
    for (const char* v : {"v1", "v2", "v3", "v4", "v5"}) overwrite("d/f", v);
    EXPECT_EQ(listing(centralAbs("")), c.listing) << c.maxbackups;
    for (const auto& [rel, data] : c.contents) EXPECT_EQ(readAt(centralAbs(rel)), data) << rel;
    EXPECT_EQ(read("d/f"), "v5");
    // With a central location nothing may be left beside the file in the replica.
    EXPECT_EQ(listing(abs("d")), std::vector<std::string>{"f"});
  }
}

TEST_F(StasherTest, LocalRotationBesideTheFileWithADirectoryPrefix) {
  configure({"backup = Name *", "backuploc = local", "backupprefix = old/$VERSION."});
  fs::create_directory(abs("d"));
  for (const char* v : {"v1", "v2", "v3"}) overwrite("d/f", v);
  // Three writes make two backups. Version 0 is numbered here, unlike in the central place, so the
  // newest backup is old/0.f.
  EXPECT_EQ(listing(abs("d")), (std::vector<std::string>{"f", "old", "old/0.f", "old/1.f"}));
  EXPECT_EQ(read("d/old/0.f"), "v2");
  EXPECT_EQ(read("d/old/1.f"), "v1");
}

TEST_F(StasherTest, CentralRotationIntoADirectoryPrefixCreatesIt) {
  // Version 0 keeps its plain name d/f in the central place. The directory "old" is needed only
  // when v1 moves on to version 1, so the rotation itself has to create it.
  configure({"backup = Name *", "backupprefix = old/$VERSION."});
  fs::create_directory(abs("d"));
  for (const char* v : {"v1", "v2", "v3"}) overwrite("d/f", v);
  EXPECT_EQ(listing(centralAbs("")), (std::vector<std::string>{"d", "d/f", "d/old", "d/old/1.f"}));
  EXPECT_EQ(readAt(centralAbs("d/f")), "v2");
  EXPECT_EQ(readAt(centralAbs("d/old/1.f")), "v1");
}

TEST_F(StasherTest, WhatIsNotBackedUp) {
  // skip.txt matches both patterns; backupnot wins.
  configure({"backup = Name *.txt", "backupnot = Name skip.txt", "backuploc = local"});
  // Not selected: removed without a copy.
  write("a.dat", "x");
  write("skip.txt", "x");
  for (const char* rel : {"a.dat", "skip.txt"}) {
    Stasher::backup(root_, p(rel), Stasher::backupMode::AndRemove, archived(rel));
    EXPECT_FALSE(there(rel)) << rel;
  }
  // Absent: nothing happens.
  Stasher::backup(root_, p("gone.txt"), Stasher::backupMode::AndRemove, Update::NoArchive{});
  // The listing covers hidden names too, so it proves both that the unselected files are gone and
  // that no backup of them was made.
  EXPECT_EQ(listing(dir_), std::vector<std::string>{});
  // Version 0 holds the same contents already: no rotation, just removed.
  write("b.txt", "same");
  Stasher::backup(root_, p("b.txt"), Stasher::backupMode::AndRemove, archived("b.txt"));
  write("b.txt", "same");
  // The second backup finds its contents in version 0 already. A rotation here would fill the
  // numbered versions with copies of the same data, and .bak.1.b.txt would appear.
  Stasher::backup(root_, p("b.txt"), Stasher::backupMode::AndRemove, archived("b.txt"));
  EXPECT_EQ(listing(dir_), std::vector<std::string>{".bak.0.b.txt"});
}

TEST_F(StasherTest, ABackupIsOfferedForLaterTransfersAndForMerges) {
  configure({"backup = Name *"});
  write("f", "old contents");
  // Taken before the backup, which removes the file; the fingerprint is needed afterwards to look
  // the contents up.
  Update::archive a = archived("f");
  Os::fullfingerprint fp = std::get<Update::ArchiveFile>(a).fingerprint;
  Stasher::backup(root_, p("f"), Stasher::backupMode::AndRemove, a);
  // Backing up records where the contents now lie, so a later transfer with the same fingerprint
  // can be served from the backup.
  auto hint = Xferhint::lookup(fp);
  ASSERT_TRUE(hint.has_value());
  EXPECT_EQ(Fspath::toString(std::get<0>(*hint)), centralAbs(""));
  EXPECT_EQ(Path::toString(std::get<1>(*hint)), "f");

  write("f", "new contents");
  // f was removed by the backup above, so "new contents" was written without one. This overwrite
  // makes it version 0 and pushes "old contents" on to version 1.
  overwrite("f", "newest");
  // The search goes by fingerprint, not by version number, and so finds the old contents under
  // their new name.
  auto found = Stasher::getRecentVersion(root_, p("f"), fp);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(Fspath::toString(*found), centralAbs(".bak.1.f"));
  Fileinfo::t info = Fileinfo::get(false, root_, p("f"));
  // "newest" exists only in the replica, so no backup has its fingerprint.
  EXPECT_FALSE(Stasher::getRecentVersion(root_, p("f"), Os::fingerprint(root_, p("f"), info)));
}

TEST_F(StasherTest, BackupDirectoryIsChosenFromTheEnvironmentFirst) {
  configure({});
  fs::create_directory(centralAbs("z"));
  fs::create_directory(centralAbs("m"));
  // Both variables are hidden at this point, so the backupdir preference decides.
  EXPECT_EQ(Fspath::toString(Stasher::backupDirectory()), centralAbs(""));
  System::putenv("PARIVOMIRRORDIR", centralAbs("m"));
  // Setting the variable is not enough: the hook keeps reporting it as not found until its name is
  // in shown_.
  shown_.insert("PARIVOMIRRORDIR");
  EXPECT_EQ(Fspath::toString(Stasher::backupDirectory()), centralAbs("m"));
  System::putenv("ZURUZAZEDOVEVUD", centralAbs("z"));
  shown_.insert("ZURUZAZEDOVEVUD");
  // With both variables visible this one takes precedence over the other, and both over the
  // preference.
  EXPECT_EQ(Fspath::toString(Stasher::backupDirectory()), centralAbs("z"));
}

TEST_F(StasherTest, ByCopyingKeepsTheFileAndAFailedMoveFallsBackToACopy) {
  configure({"backup = Name *", "backuploc = local"});
  fs::create_directory(abs("d"));
  write("d/f", "one");
  write("d/g", "two");
  // ByCopying leaves the original in place, where the default mode of overwrite would take it
  // away.
  Stasher::backup(root_, p("d/f"), Stasher::backupMode::ByCopying, archived("d/f"));
  EXPECT_EQ(read("d/f"), "one");
  EXPECT_EQ(read("d/.bak.0.f"), "one");
  {
    // A move into the backup place that fails (another file system, say).
    TestSupport::ReplicaFaultScope faults;
    // Makes the first rename fail as if source and target were on different file systems. The
    // backup must then copy the file and still remove the original. The scope ends with the block,
    // so later steps run without the fault.
    faults.ops().failCall("rename", 1, Failure::ErrorKind::Exdev);
    Stasher::backup(root_, p("d/g"), Stasher::backupMode::AndRemove, archived("d/g"));
  }
  EXPECT_FALSE(there("d/g"));
  EXPECT_EQ(read("d/.bak.0.g"), "two");
  // A directory is backed up whole.
  fs::create_directories(abs("d/sub/deeper"));
  write("d/sub/deeper/x", "x");
  Stasher::backup(root_, p("d/sub"), Stasher::backupMode::ByCopying, Update::NoArchive{});
  EXPECT_EQ(read("d/.bak.0.sub/deeper/x"), "x");
  EXPECT_EQ(read("d/sub/deeper/x"), "x");
}

TEST_F(StasherTest, CurrentVersionsOfFilesLinksAndWholeDirectories) {
  configure({"backupcurr = Name *", "backupcurrnot = Name skip", "ignore = Name ign"});
  fs::create_directories(abs("d/e"));
  write("d/f", "current");
  write("d/e/g", "deep");
  write("d/skip", "no");
  write("d/ign", "no");
  // Without a third argument the path is its own source, and a directory is walked to its end. The
  // two exclusions, one from backupcurrnot and one from ignore, apply to the entries inside it.
  Stasher::stashCurrentVersion(root_, p("d"), std::nullopt);
  EXPECT_EQ(listing(centralAbs("")), (std::vector<std::string>{"d", "d/e", "d/e/g", "d/f"}));
  EXPECT_EQ(readAt(centralAbs("d/f")), "current");
  // Drawn from another file (a merge result) into the path's place.
  write("d/merged", "merged");
  // The contents come from d/merged but are stored under the name of d/f. The version kept before
  // is rotated to number 1, as with an ordinary backup.
  Stasher::stashCurrentVersion(root_, p("d/f"), p("d/merged"));
  EXPECT_EQ(readAt(centralAbs("d/f")), "merged");
  EXPECT_EQ(readAt(centralAbs("d/.bak.1.f")), "current");
  // The same contents again: nothing moves.
  Stasher::stashCurrentVersion(root_, p("d/f"), p("d/merged"));
  EXPECT_FALSE(fs::exists(centralAbs("d/.bak.2.f")));
  // Nothing is kept of paths backupcurr does not select.
  configure({});
  // The scope made by configure no longer has backupcurr, so this change must leave the stored
  // "merged" untouched.
  write("d/f", "later");
  Stasher::stashCurrentVersion(root_, p("d/f"), std::nullopt);
  EXPECT_EQ(readAt(centralAbs("d/f")), "merged");
}

TEST_F(StasherTest, CurrentVersionOfALink) {
  PV_POSIX_ONLY("symbolic links");
  configure({"backupcurr = Name *", "backuploc = local"});
  // The target does not exist, so the test can pass only if the link itself is copied and not
  // followed.
  fs::create_symlink("target/text", abs("l"));
  Stasher::stashCurrentVersion(root_, p("l"), std::nullopt);
  EXPECT_EQ(fs::read_symlink(abs(".bak.0.l")).string(), "target/text");
}

// Update detection keeps the current version of every path it marks as
// synchronized, through the hook the backup module installs.
TEST_F(StasherTest, PathsMarkedEqualHaveTheirCurrentVersionKept) {
  configure({"backupcurr = Name *.txt"});
  write("same.txt", "identical in both replicas");
  // Gives the root an archive with an empty directory, so that marking the path as equal has
  // something to add its entry to.
  Update::setArchiveLocal(Update::thisRootsGlobalName(root_),
                          Update::ArchiveDir{Fileinfo::get(false, root_, p("")).props, {}});
  Fileinfo::t info = Fileinfo::get(false, root_, p("same.txt"));
  // Describes same.txt as updated to just what is on disk; fingerprint and stamps come from the
  // real file, so the content matches what the hook will copy.
  Common::updateContent c = Common::File{
      info.props, Common::ContentsUpdated{Os::fingerprint(root_, p("same.txt"), info),
                                          Fileinfo::stamp(info), Fileinfo::ressStamp(info)}};
  // Builds a tree with one node. enter and leave must pair up around add, or the content would
  // hang on the wrong level.
  auto b = Tree::start<Name::t, Common::updateContent>();
  b = Tree::enter(std::move(b), Name::fromString("same.txt"));
  b = Tree::add(std::move(b), c);
  b = Tree::leave(std::move(b));
  Update::markEqualLocal(root_, Tree::finish(std::move(b)));
  EXPECT_EQ(readAt(centralAbs("same.txt")), "identical in both replicas");
}

}  // namespace
