// The texts both interfaces show: item labels and arrows, path columns,
// root names, failure texts, the emptied-paths warning, ignore patterns and
// their addition, the diff display's refusals, and the exit-code rule.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.h"
#include "fspath.h"
#include "globals.h"
#include "model_support.h"
#include "pbase/prefs.h"
#include "pred.h"
#include "props.h"
#include "recon_support.h"
#include "system/failure.h"
#include "test_support.h"
#include "uicommon.h"
#include "update.h"

namespace {

using Common::status;
using Fileinfo::typ;
using ModelSupport::PrefsScope;
using ReconSupport::path;

// Sets whether this run found archives, for the scope.
class FoundArchives {
 public:
  // The old flag is saved in the initializer list, before the body overwrites it, so the
  // destructor can put it back even when a failed ASSERT leaves the test early.
  explicit FoundArchives(bool b) : saved_(Update::foundArchives()) { Update::setFoundArchives(b); }
  ~FoundArchives() { Update::setFoundArchives(saved_); }
  // A copy would have its own destructor and restore the flag a second time, perhaps in the middle
  // of another scope.
  FoundArchives(const FoundArchives&) = delete;
  FoundArchives& operator=(const FoundArchives&) = delete;

 private:
  bool saved_;
};

// The properties carry length 5 while the size carries 1234 bytes. The two differ on purpose, so a
// test can tell which of them a text was made from.
Common::replicaContent rc(typ t, status s, Common::updateItem ui = ReconSupport::none()) {
  Common::replicaContent r;
  r.typ = t;
  r.status = s;
  r.desc = ReconSupport::props(0644, 0.0, 5);
  r.ui = std::move(ui);
  r.size = {1, Marshal::Int64{1234}};
  return r;
}

// The properties text of the fixture: its length is the byte count.
std::string desc() {
  // Starts from the same properties as rc but with the length replaced by 1234. A label that
  // matches this therefore took its byte count from the size field, not from the 5 in the
  // properties.
  return Props::toString(Props::setLength(ReconSupport::props(0644, 0.0, 5), 1234));
}

Common::root local(const std::string& p) {
  return {Common::LocalHost{}, Fspath::localString2fspath(p)};
}
Common::root remote(const std::string& h, const std::string& p) {
  return {Common::RemoteHost{h}, Fspath::localString2fspath(p)};
}

// Both replicas use the same path, and the default direction equals the current one. Errors can be
// given for replica 2 alone; the list for replica 1 is left as constructed, which is how ItemLines
// gets a partial transfer from 1 to 2.
Common::reconItem different(const std::string& p, Common::replicaContent a,
                            Common::replicaContent b, Common::direction d,
                            std::vector<std::string> errors2 = {}) {
  Common::difference diff;
  diff.rc1 = std::move(a);
  diff.rc2 = std::move(b);
  diff.errors2 = std::move(errors2);
  diff.direction = d;
  diff.defaultDirection = d;
  return {path(p), path(p), Common::Different{std::move(diff)}};
}

TEST(UicommonTexts, LabelsOfFirstAndLaterRuns) {
  struct Case {
    typ t;
    status s;
    bool found;  // archives existed before this run
    std::string shortText, longLabel;
  };
  // Short texts fill 8 characters and long labels 17, so that columns line up. For created items
  // the word "new" depends on the archives: without them a file is just "file", with them it is
  // "new file". The abbreviations "chgd lnk" and "chgd dir" keep the longer kinds within the 8.
  const std::vector<Case> cases = {
      {typ::FILE, status::Created, false, "file    ", "file             "},
      {typ::FILE, status::Created, true, "new file", "new file         "},
      {typ::SYMLINK, status::Created, false, "link    ", "symlink          "},
      {typ::SYMLINK, status::Created, true, "new link", "new symlink      "},
      {typ::DIRECTORY, status::Created, false, "dir     ", "dir              "},
      {typ::DIRECTORY, status::Created, true, "new dir ", "new dir          "},
      {typ::FILE, status::Modified, true, "changed ", "changed file     "},
      {typ::FILE, status::PropsChanged, true, "props   ", "changed props    "},
      {typ::SYMLINK, status::Modified, true, "chgd lnk", "changed symlink  "},
      {typ::DIRECTORY, status::Modified, true, "chgd dir", "changed dir      "},
      {typ::DIRECTORY, status::PropsChanged, false, "props   ", "dir props changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.longLabel + (c.found ? " (later run)" : " (first run)"));
    FoundArchives f(c.found);
    EXPECT_EQ(Uicommon::replicaContent2shortString(rc(c.t, c.s)), c.shortText);
    // Checks the table itself: a label typed with the wrong padding is reported here and not just
    // as a mismatch in the next comparison.
    EXPECT_EQ(c.longLabel.size(), 17u);
    EXPECT_EQ(Uicommon::replicaContent2string(rc(c.t, c.s), " : "), c.longLabel + " : " + desc());
  }
  FoundArchives f(true);
  // A deleted or absent item has no properties to show, so the long text is the bare word without
  // padding or separator. The short text is still padded to 8 characters for its column.
  EXPECT_EQ(Uicommon::replicaContent2string(rc(typ::ABSENT, status::Deleted), "  "), "deleted");
  EXPECT_EQ(Uicommon::replicaContent2shortString(rc(typ::ABSENT, status::Deleted)), "deleted ");
  EXPECT_EQ(Uicommon::replicaContent2string(rc(typ::ABSENT, status::Unchanged), "  "), "absent");
  // Unchanged: the kind fitted to 7 characters, and never the previous
  // properties.
  Prefs::set(Uicommon::showprev(), true);
  // "unchanged " takes 10 characters and the kind is padded to 7, which gives the same 17 as the
  // other labels.
  EXPECT_EQ(Uicommon::replicaContent2string(rc(typ::FILE, status::Unchanged), "|"),
            "unchanged file   |" + desc());
  EXPECT_EQ(Uicommon::replicaContent2string(rc(typ::SYMLINK, status::Unchanged), "|"),
            "unchanged symlink|" + desc());
  EXPECT_EQ(Uicommon::replicaContent2string(rc(typ::DIRECTORY, status::Unchanged), "|"),
            "unchanged dir    |" + desc());
  // The short column stays blank for an unchanged side, whatever its kind, so the changed side
  // stands out.
  for (typ t : {typ::ABSENT, typ::FILE, typ::SYMLINK, typ::DIRECTORY})
    EXPECT_EQ(Uicommon::replicaContent2shortString(rc(t, status::Unchanged)), "        ");
  // The preference is global and this test holds no scope that restores it, so it is switched off
  // by hand for the tests that follow.
  Prefs::set(Uicommon::showprev(), false);
}

TEST(UicommonTexts, PreviousPropertiesOnlyWithShowprev) {
  FoundArchives f(true);
  // Three inputs for the suffix: a file with no earlier state, a file whose earlier properties
  // were mode 0600 and length 9, and a modified file whose update item is empty.
  Common::replicaContent created = rc(typ::FILE, status::Created, ReconSupport::newFile('a'));
  Props::t old = ReconSupport::props(0600, 0.0, 9);
  Common::replicaContent changed =
      rc(typ::FILE, status::Modified, ReconSupport::file('b', ReconSupport::props(0644), ReconSupport::wasFile(old)));
  Common::replicaContent quiet = rc(typ::FILE, status::Modified, ReconSupport::none());
  // With the preference off, even an item that carries an update gets no suffix.
  EXPECT_EQ(Uicommon::replicaContent2string(created, " "), "new file          " + desc());
  Prefs::set(Uicommon::showprev(), true);
  EXPECT_EQ(Uicommon::replicaContent2string(created, " "), "new file          " + desc() + " (new)");
  EXPECT_EQ(Uicommon::replicaContent2string(changed, " "),
            "changed file      " + desc() + " (was: " + Props::toString(old) + ")");
  // The status says modified, but the update item holds nothing to take earlier properties from,
  // so no suffix appears although the preference is on.
  EXPECT_EQ(Uicommon::replicaContent2string(quiet, " "), "changed file      " + desc());
  Prefs::set(Uicommon::showprev(), false);
}

TEST(UicommonTexts, CombinationsReconciliationNeverGivesAreInternalErrors) {
  // The status and kind must fit together. An absent item cannot have been created, and the table
  // above has property changes for files and directories but not for symlinks. Such pairs raise an
  // assertion failure instead of producing a label.
  EXPECT_THROW(Uicommon::replicaContent2string(rc(typ::ABSENT, status::Created), " "),
               Failure::AssertionFailure);
  EXPECT_THROW(Uicommon::replicaContent2shortString(rc(typ::SYMLINK, status::PropsChanged)),
               Failure::AssertionFailure);
}

TEST(UicommonTexts, Arrows) {
  using D = Common::direction;
  struct Case {
    D d;
    bool partial;
    std::string arrow;
  };
  // The partial flag puts a question mark into the two one-way arrows. Conflict and merge look the
  // same with or without it, since neither names a side to copy from. Each arrow is 5 characters
  // wide, as is "error".
  const std::vector<Case> cases = {
      {D::Replica1ToReplica2, false, "---->"}, {D::Replica1ToReplica2, true, "--?->"},
      {D::Replica2ToReplica1, false, "<----"}, {D::Replica2ToReplica1, true, "<-?--"},
      {D::Conflict, false, "<-?->"},           {D::Conflict, true, "<-?->"},
      {D::Merge, false, "<-M->"},              {D::Merge, true, "<-M->"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Uicommon::action2niceString(Uicommon::direction2action(c.partial, c.d)), c.arrow)
        << c.arrow;
  // No direction leads to this action, so it is built directly here; in ItemLines it comes from a
  // problem item.
  EXPECT_EQ(Uicommon::action2niceString({Uicommon::actionKind::AError, false}), "error");
}

TEST(UicommonTexts, ItemLines) {
  FoundArchives f(true);
  Globals::setInstalledRoots({local("/data/alpha"), local("/data/beta")});
  // Errors only in replica 2, proposed from 1 to 2: the arrow asks.
  Common::reconItem partial = different("docs/a.txt", rc(typ::FILE, status::Modified),
                                        rc(typ::ABSENT, status::Unchanged),
                                        Common::direction::Replica1ToReplica2, {"unreadable"});
  // The first argument is the path shown on the line above. "docs" is shared with it, so three
  // spaces take its place before "a.txt".
  Uicommon::itemColumns c = Uicommon::reconItem2stringList(path("docs"), partial);
  EXPECT_EQ(c.left, "changed ");
  EXPECT_EQ(c.action, (Uicommon::action{Uicommon::actionKind::ALtoR, true}));
  EXPECT_EQ(c.right, "        ");
  EXPECT_EQ(c.path, "   a.txt");
  // The columns are joined by single spaces: the left text (8), the arrow (5), the right text (8,
  // blank here), the status and the indented path. Ten spaces therefore follow the arrow.
  EXPECT_EQ(Uicommon::reconItem2string(path("docs"), partial, "[ok]"),
            "changed  --?->          [ok]    a.txt");
  Common::reconItem problem{path("x/y"), path("x/y"), Common::Problem{"bad name"}};
  // A problem item has no contents for either replica, so both side columns are blank and "error"
  // takes the place of the arrow.
  EXPECT_EQ(Uicommon::reconItem2string(Path::empty, problem, ""),
            "         error           x/y");
  EXPECT_EQ(Uicommon::details2string(problem, "  "), "Error: bad name\n");
  Common::reconItem created = different("n", rc(typ::ABSENT, status::Unchanged),
                                        rc(typ::FILE, status::Created),
                                        Common::direction::Replica2ToReplica1);
  // The names come from the installed roots set at the top of this test, each padded to 12
  // characters before the colon. The absent side has no properties, while the created side has its
  // 17-character label, the separator and then its properties.
  EXPECT_EQ(Uicommon::details2string(created, " "),
            "alpha        : absent\nbeta         : new file          " + desc());
}

TEST(UicommonTexts, DisplayPaths) {
  struct Case {
    std::string previous, p, shown;
  };
  // Each leading name shared with the previous line becomes three spaces: after "a/b/x", the path
  // "a/b/c" shares two names and shows as six spaces and "c". Names are compared position by
  // position from the front, so "b" followed by "a/b" shares nothing. The empty path shows as "/".
  const std::vector<Case> cases = {
      {"", "", "/"},
      {"a/b", "", "/"},
      {"", "a/b/c", "a/b/c"},
      {"a/b/x", "a/b/c", "      c"},  // two names shared, one more
      {"a/b", "a/b/c", "      c"},
      {"a/x/y", "a/b/c", "   b/c"},
      {"b", "a/b", "a/b"},
      // The final name is always shown, even where it equals the line
      // above or is a parent of it (sorted by size, a directory can follow
      // its children).
      {"a/b/c", "a/b", "   b"},
      {"a/b", "a/b", "   b"},
      {"a", "a", "a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Uicommon::displayPath(path(c.previous), path(c.p)), c.shown)
        << c.previous << " then " << c.p;
}

TEST(UicommonTexts, RootNames) {
  PV_POSIX_ONLY("root paths in POSIX form");
  struct Case {
    Common::root r1, r2;
    std::string n1, n2;
  };
  // Names fill 12 places, and a longer one keeps 9 letters and gets three dots: "server.example"
  // becomes "server.ex...". Next to a remote root, a local one is simply "local". Two local roots
  // use their last directory names, and where these are equal the parent is added, as in "a/doc"
  // and "b/doc". The width counts letters, not bytes: nine two-byte letters and three dots fill 12
  // places with 21 bytes.
  const std::vector<Case> cases = {
      {local("/home/u/sync"), remote("server.example", "sync"), "local       ", "server.ex..."},
      {remote("srv", "/x"), local("/home/u/sync"), "srv         ", "local       "},
      // Two local roots differing in their last directory name.
      {local("/data/alpha"), local("/data/beta"), "alpha       ", "beta        "},
      {local("/u/a/doc"), local("/u/b/doc"), "a/doc       ", "b/doc       "},
      {local("/data/averyverylongname"), local("/data/short"), "averyvery...", "short       "},
      // A cut never splits a character: twelve two-byte letters.
      {local("/d/\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
             "\xC3\xA9\xC3\xA9\xC3\xA9"),
       local("/d/e"),
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...",
       "e           "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n1 + "|" + c.n2);
    // Both roots go in together because a name depends on its partner: "/home/u/sync" is "local"
    // beside a remote root, but two local roots are told apart by their directories.
    EXPECT_EQ(Uicommon::roots2niceStrings(12, {c.r1, c.r2}),
              (std::pair<std::string, std::string>{c.n1, c.n2}));
  }
  Globals::setInstalledRoots({local("/data/alpha"), local("/data/beta")});
  // This form takes no roots as arguments and reads the installed ones, hence the call just
  // before.
  EXPECT_EQ(Uicommon::roots2string(), "alpha          beta               ");
  // At width 3 the dots use up all the room, so nothing of "bcdef" remains, while "xyz" fits
  // exactly and is left uncut.
  EXPECT_EQ(Uicommon::roots2niceStrings(3, {local("/a/bcdef"), local("/a/xyz")}),
            (std::pair<std::string, std::string>{"...", "xyz"}));
}

TEST(UicommonTexts, FailureTexts) {
  using Failure::ErrorKind;
  // The parameter is auto so that the exception keeps its own class. With a common base type as
  // the parameter, the object would be sliced and the wrong text chosen. Nothing has to be thrown.
  auto text = [](auto e) { return Uicommon::exn2string(std::make_exception_ptr(e)); };
  Failure::Error noent = Failure::errorOf(ErrorKind::Enoent);
  // An error of unknown kind keeps its raw number, and the text adds it as "(code 9999)". The
  // known kind above shows its message alone.
  Failure::Error odd{ErrorKind::Unknown, 9999};
  EXPECT_EQ(text(Failure::Interrupted{}), "Terminated!");
  EXPECT_EQ(text(Util::Fatal("disk full")), "Fatal error: disk full");
  EXPECT_EQ(text(Util::Transient("busy")), "Error: busy");
  EXPECT_EQ(text(Failure::SyscallError(noent, "open", "/x y")),
            "Uncaught unix error: open failed on \"/x y\": " + Failure::errorMessage(noent) + "\n");
  // With an empty argument the part naming the path is dropped: "getcwd failed", against "open
  // failed on" and the quoted path.
  EXPECT_EQ(text(Failure::SyscallError(noent, "getcwd", "")),
            "Uncaught unix error: getcwd failed: " + Failure::errorMessage(noent) + "\n");
  EXPECT_EQ(text(Failure::SyscallError(odd, "read", "")),
            "Uncaught unix error: read failed: " + Failure::errorMessage(odd) + " (code 9999)\n");
  EXPECT_EQ(text(Failure::InvalidArgument("Path.child")), "Invalid argument: Path.child\n");
  std::string other = text(std::runtime_error("odd"));
  // The first 19 characters are the fixed words. What follows may vary in form, so beyond them the
  // test asks just that the exception's own message appears somewhere.
  EXPECT_EQ(other.substr(0, 19), "Uncaught exception ");
  EXPECT_NE(other.find("odd"), std::string::npos);
}

TEST(UicommonTexts, DangerousPaths) {
  const std::string root =
      "The root of one of the replicas has been completely emptied.\n"
      "Parivo may delete everything in the other replica.  (Set the \n"
      "'confirmbigdel' preference to false to disable this check.)\n";
  // The helper supplies the text around the list. Callers pass the paths already quoted and
  // separated by a line break and two spaces, as the message itself lays them out.
  auto list = [](const std::string& paths) {
    return "The following paths have been completely emptied in one replica:\n  " + paths +
           "\nParivo may delete everything below these paths in the other replica.\n\n"
           "       (Set the 'confirmbigdel' preference to false to disable this check.)\n";
  };
  EXPECT_EQ(Uicommon::dangerousPathMsg({Path::empty}), root);
  // The stronger root warning appears when the root is the sole path. Together with other paths it
  // is listed like them, as a pair of empty quotes.
  EXPECT_EQ(Uicommon::dangerousPathMsg({Path::empty, path("docs")}), list("''\n  'docs'"));
  // The paths keep the order they were given in: "b/c" stays ahead of "a".
  EXPECT_EQ(Uicommon::dangerousPathMsg({path("b/c"), path("a")}), list("'b/c'\n  'a'"));
}

TEST(UicommonIgnore, PatternsForAPathANameAndAnExtension) {
  struct Case {
    std::string p, path, name, ext;
  };
  // The extension starts at the last dot, so "archive.tar.gz" gives ".gz", and ".hidden" counts as
  // an extension as a whole. A name without a dot falls back to the plain name pattern. Commas,
  // stars, question marks, opening brackets, braces and backslashes are escaped; a closing bracket
  // is left as it is.
  const std::vector<Case> cases = {
      {"docs/a.txt", "Path {docs/a.txt}", "Name {a.txt}", "Name {,.}*{.txt}"},
      {"x/archive.tar.gz", "Path {x/archive.tar.gz}", "Name {archive.tar.gz}",
       "Name {,.}*{.gz}"},
      {"Makefile", "Path {Makefile}", "Name {Makefile}", "Name {Makefile}"},
      {"a,b/c", "Path {a\\,b/c}", "Name {c}", "Name {c}"},
      {"w/*?[x]{y}.c", "Path {w/\\*\\?\\[x]\\{y\\}.c}", "Name {\\*\\?\\[x]\\{y\\}.c}",
       "Name {,.}*{.c}"},
      // A backslash is a name's character outside Windows (where it
      // separates names).
      {"w/a\\z.c", "Path {w/a\\\\z.c}", "Name {a\\\\z.c}", "Name {,.}*{.c}"},
      {"d/.hidden", "Path {d/.hidden}", "Name {.hidden}", "Name {,.}*{.hidden}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    // On Windows path() would split such a string at the backslash, and the expected patterns
    // would no longer belong to it.
    if (c.p.find('\\') != std::string::npos && Util::osType() == Util::OsType::Win32) continue;
    Path::t p = path(c.p);
    EXPECT_EQ(Uicommon::ignorePath(p), c.path);
    EXPECT_EQ(Uicommon::ignoreName(p), c.name);
    EXPECT_EQ(Uicommon::ignoreExt(p), c.ext);
  }
  EXPECT_EQ(Uicommon::quote(""), "{}");
  // The root still gets a well-formed pattern here; it is turned down later, when someone tries to
  // add it.
  EXPECT_EQ(Uicommon::ignorePath(Path::empty), "Path {}");
}

// A pattern made with the program's own quoting matches exactly the path
// it was made for.
TEST(UicommonIgnore, MadePatternsMatchTheirPath) {
  PrefsScope prefs;
  Pred::t p = Pred::create({.name = "uicommon_test_patterns"});
  // Each path strains the quoting in its own way: a comma, wildcards and braces, two dots, and
  // "->", which has to be matched as plain text.
  const std::vector<std::string> paths = {"a,b/c", "w/*?[x]{y}.c", "x/archive.tar.gz",
                                          "v->w/x.y->z"};
  for (const std::string& s : paths) {
    Pred::intern(p, {Uicommon::ignorePath(path(s))});
    EXPECT_TRUE(Pred::test(p, s)) << s;
    // One extra character must break the match, which shows that the pattern covers the whole path
    // and not just its beginning.
    EXPECT_FALSE(Pred::test(p, s + "x")) << s;
    Pred::intern(p, {Uicommon::ignoreExt(path(s))});
    EXPECT_TRUE(Pred::test(p, s)) << s;
  }
  Pred::intern(p, {Uicommon::ignoreExt(path("d/a.tar.gz"))});
  // The pattern came from "d/a.tar.gz", yet it matches in another directory and without the
  // ".tar", because it looks at the last name and its final extension.
  EXPECT_TRUE(Pred::test(p, "other/b.gz"));
  // The "{,.}" at the front of the pattern lets it cover names that begin with a dot.
  EXPECT_TRUE(Pred::test(p, "other/.b.gz"));
  // "tgz" ends in the same letters but has no dot before "gz", so it is a different extension.
  EXPECT_FALSE(Pred::test(p, "other/b.tgz"));
}

class UicommonAddIgnore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string d = dir_.path();
    // The function stays installed after SetUp returns, so it holds its own copy of the directory
    // name; a reference to the local d would dangle.
    Util::supplyFileInParivoDirFn([d](const std::string& n) { return d + "/" + n; });
    // Adding a pattern needs a current profile. WithoutAProfileNothingChanges clears this name to
    // show the refusal.
    Prefs::profileName() = "p";
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // test finds the complete text on disk.
    std::ofstream(d + "/p.prf") << "# Parivo preferences file\n";
    Globals::setInstalledRoots({local("/data/alpha"), local("/data/beta")});
  }
  void TearDown() override { Prefs::profileName().reset(); }
  // Returns the file's text as it stands, so a test can check exact line breaks, including a
  // missing one at the end.
  std::string profile() {
    std::ifstream in(dir_.path() + "/p.prf");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  TestSupport::ScratchDir dir_{"uicommon_test"};
  PrefsScope prefs_;
};

TEST_F(UicommonAddIgnore, AddsToTheIgnoreListAndTheProfile) {
  // ignoreName keeps just the last name, so "d/core" turns into "Name {core}". That is why
  // "x/core", in another directory, is ignored at the end of this test.
  Uicommon::addIgnorePattern(Uicommon::ignoreName(path("d/core")));
  // The line is added after a line break of its own and ends without one. As the profile already
  // ended with a line break, an empty line appears between the two.
  EXPECT_EQ(profile(), "# Parivo preferences file\n\nignore = Name {core}");
  ASSERT_FALSE(Pred::extern_(Globals::ignore()).empty());
  EXPECT_EQ(Pred::extern_(Globals::ignore()).front(), "Name {core}");
  EXPECT_TRUE(Globals::shouldIgnore(path("x/core")));
}

// The root cannot be ignored: every way of asking for it is refused with
// a transient failure (which the interfaces show before going on), and
// nothing changes.
TEST_F(UicommonAddIgnore, TheRootIsRefusedAndNothingChanges) {
  const std::string before = profile();
  // Four spellings of the root: the generated "Path {}", an empty pattern with one or with several
  // spaces, and braces followed by spaces. Recognizing the generated form alone would let the
  // others through.
  for (const std::string& pat : {Uicommon::ignorePath(Path::empty), std::string("Path "),
                                 std::string("Path   "), std::string("Path {}  ")}) {
    try {
      Uicommon::addIgnorePattern(pat);
      // Reached when no exception came. ADD_FAILURE does not end the test, so the remaining
      // spellings are still tried.
      ADD_FAILURE() << "accepted " << pat;
    } catch (const Util::Transient& t) {
      EXPECT_EQ(t.message(), "Can't ignore the root path!");
    }
  }
  // The root has no last name to build a pattern from, so these two refuse at once, before
  // addIgnorePattern is involved. ignorePath differs: it returns "Path {}" and leaves the refusal
  // to the adding step.
  for (auto make : {Uicommon::ignoreName, Uicommon::ignoreExt}) {
    try {
      make(Path::empty);
      ADD_FAILURE() << "made a name pattern for the root";
    } catch (const Util::Transient& t) {
      EXPECT_EQ(t.message(), "Can't ignore the root path!");
    }
  }
  EXPECT_EQ(profile(), before);
  EXPECT_TRUE(Pred::extern_(Globals::ignore()).empty());
}

TEST_F(UicommonAddIgnore, WithoutAProfileNothingChanges) {
  Prefs::profileName().reset();
  // The pattern itself is valid, so the missing profile is the reason for the failure. The list
  // must still be empty afterwards: a pattern that could not be saved may not stay active in
  // memory.
  EXPECT_THROW(Uicommon::addIgnorePattern("Name {core}"), Util::Transient);
  EXPECT_TRUE(Pred::extern_(Globals::ignore()).empty());
}

TEST(UicommonDiffs, RefusalsAndTheDiffFunction) {
  Globals::setInstalledRoots({local("/data/alpha"), local("/data/beta")});
  std::vector<std::string> errors, shown;
  // Title and text are joined by a bar into one entry, so a single comparison checks both.
  auto output = [&](const std::string& t, const std::string& x) { shown.push_back(t + "|" + x); };
  auto error = [&](const std::string& m) { errors.push_back(m); };
  Common::reconItem problem{path("x"), path("x"), Common::Problem{"bad"}};
  // This call and the one for dirFile come before the test installs its diff function: both items
  // are turned down through the error callback and never shown.
  Uicommon::showDiffs(problem, output, error, 3);
  Common::reconItem dirFile = different("d", rc(typ::DIRECTORY, status::Modified),
                                        rc(typ::FILE, status::Modified), Common::direction::Conflict);
  Uicommon::showDiffs(dirFile, output, error, 3);
  Common::reconItem files = different("f", rc(typ::FILE, status::Modified),
                                      rc(typ::FILE, status::Modified), Common::direction::Conflict);
  // An ASSERT, because the next two lines index into the list.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Can't diff files: there was a problem during update detection");
  EXPECT_EQ(errors[1], "Can't diff: path doesn't refer to a file in both replicas");
  EXPECT_TRUE(shown.empty());

  errors.clear();
  int calls = 0;
  // The function captures calls by reference and stays installed, so it must not outlive this
  // test. The second setDiffFunction call below replaces it with one that captures nothing.
  Uicommon::setDiffFunction([&](const Common::root& r1, const Path::t& p1, const Common::updateItem&,
                                const Common::root& r2, const Path::t& p2,
                                const Common::updateItem&, const Uicommon::diffDisplay& show,
                                Putil::ItemId::t id) {
    calls++;
    // The roots come from the installed pair, in order, while the item supplies the paths. The 3
    // handed to showDiffs arrives unchanged as the id.
    EXPECT_EQ(r1, local("/data/alpha"));
    EXPECT_EQ(r2, local("/data/beta"));
    EXPECT_EQ(Path::toString(p1), "f");
    EXPECT_EQ(Path::toString(p2), "f");
    EXPECT_EQ(id, 3);
    // The first call shows its output and the second fails, which is why each list below ends up
    // with exactly one entry. showDiffs catches the transient failure and passes its message to
    // the error callback.
    if (calls == 2) throw Util::Transient("diff program not found");
    show("diff -u b a", "output");
  });
  Uicommon::showDiffs(files, output, error, 3);
  Uicommon::showDiffs(files, output, error, 3);
  EXPECT_EQ(shown, (std::vector<std::string>{"diff -u b a|output"}));
  EXPECT_EQ(errors, (std::vector<std::string>{"diff program not found"}));
  // Other failures are not the diff's to report.
  Uicommon::setDiffFunction([](const Common::root&, const Path::t&, const Common::updateItem&,
                               const Common::root&, const Path::t&, const Common::updateItem&,
                               const Uicommon::diffDisplay&, Putil::ItemId::t) {
    // A fatal error passes through showDiffs to its caller instead of reaching the error callback,
    // so a lost connection is not taken for a failed diff.
    throw Util::Fatal("lost connection");
  });
  EXPECT_THROW(Uicommon::showDiffs(files, output, error, 3), Util::Fatal);
}

TEST(UicommonExit, TheExitCodeRule) {
  // The second argument outweighs the first: with both set the result is 2, not 1. These four
  // calls cover every combination, so the fatal code 3 does not come from this function.
  EXPECT_EQ(Uicommon::exitCode(false, false), 0);
  EXPECT_EQ(Uicommon::exitCode(true, false), 1);
  EXPECT_EQ(Uicommon::exitCode(false, true), 2);
  EXPECT_EQ(Uicommon::exitCode(true, true), 2);
  EXPECT_EQ(Uicommon::exitSuccess, 0);
  EXPECT_EQ(Uicommon::exitSkipped, 1);
  EXPECT_EQ(Uicommon::exitFailure, 2);
  EXPECT_EQ(Uicommon::exitFatal, 3);
}

TEST(UicommonTexts, UsageTexts) {
  const std::string usage =
      "Usage: parivo [options]\n"
      "    or parivo root1 root2 [options]\n"
      "    or parivo profilename [options]\n";
  EXPECT_EQ(Uicommon::usageText(), usage);
  // The short usage is the plain usage followed by an empty line and three hints, so a change to
  // the first text must show up in both.
  EXPECT_EQ(Uicommon::shortUsageText(),
            usage +
                "\nFor a list of options, type \"parivo -help\".\n"
                "For a tutorial on basic usage, type \"parivo -doc tutorial\".\n"
                "For other documentation, type \"parivo -doc topics\".\n");
  EXPECT_EQ(Uicommon::contactingServerMsg(), "Contacting server...");
}

}  // namespace
