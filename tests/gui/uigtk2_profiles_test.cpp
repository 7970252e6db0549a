// The logic under the profile dialogs, without a display: the reactive
// signals, the documentation markup, the bytes the profile assistant writes,
// the preference editor's read and write, and the profile scan and deletion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fault_ops.h"
#include "model_support.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "test_support.h"
#include "uigtk2.h"

namespace {

using namespace Uigtk2;

// ---- Signals ----

TEST(Signals, SetterRunsObserversOnceNewestFirstAndOnlyOnChange) {
  // The setter compares with the current value before it notifies, and both observers get the new
  // value. The prefixes in seen record who was called and in which order.
  auto [s, set] = make(1);
  std::vector<std::string> seen;
  add_observer<int>(s, [&](const int& v) { seen.push_back("old" + std::to_string(v)); });
  add_observer<int>(s, [&](const int& v) { seen.push_back("new" + std::to_string(v)); });
  set(1);
  // Checked before the second set, so that a call wrongly made for the unchanged 1 cannot be
  // mistaken for part of the later notification.
  EXPECT_TRUE(seen.empty());
  set(2);
  EXPECT_EQ(seen, (std::vector<std::string>{"new2", "old2"}));
  EXPECT_EQ(state(s), 2);
}

TEST(Signals, IterCallsAtOnceThenOnEveryChange) {
  auto [s, set] = make(std::string("a"));
  std::vector<std::string> seen;
  // Unlike add_observer, iter passes the current value at once, which puts "a" into seen before
  // any set. The set of an equal string then adds nothing.
  iter([&](const std::string& v) { seen.push_back(v); }, s);
  set("a");
  set("b");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(Signals, LiftOfOneSignalTwiceRunsOnce) {
  auto [a, set] = make(1);
  int computed = 0;
  // The same signal fills both arguments, so a carries two observers for d, one per argument
  // position.
  auto d = lift2(
      [&](int x, int y) {
        computed++;
        return x * 10 + y;
      },
      a, a);
  std::vector<int> seen;
  add_observer<int>(d, [&](const int& v) { seen.push_back(v); });
  EXPECT_EQ(state(d), 11);
  set(2);
  // Both observers read a's current value: the second finds 22 again and
  // tells nobody.
  EXPECT_EQ(seen, std::vector<int>{22});
  // One computation when d is made, giving 1 * 10 + 1 = 11, and one for each of the two observers
  // when a becomes 2.
  EXPECT_EQ(computed, 3);
}

TEST(Signals, LiftChainsPropagateDepthFirst) {
  auto [a, set] = make(1);
  auto b = lift([](int x) { return x + 1; }, a);
  // c depends on a both directly and through b, and const_ supplies an argument that does not
  // change. This is the shape in which a stale b could leave a wrong product.
  auto c = lift3([](int x, int y, bool z) { return z ? x * y : 0; }, a, b, const_(true));
  std::vector<std::string> order;
  add_observer<int>(b, [&](const int& v) { order.push_back("b" + std::to_string(v)); });
  add_observer<int>(a, [&](const int& v) { order.push_back("a" + std::to_string(v)); });
  set(3);
  EXPECT_EQ(state(b), 4);
  // 3 * 4: once the setter has returned, c reflects the new values of both a and b.
  EXPECT_EQ(state(c), 12);
  // The observer added last to a runs first; b's observers run before a's
  // older observers do.
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "a3");
  EXPECT_EQ(order[1], "b4");
}

TEST(Signals, EventsNotifyEveryTimeHoldOnlyOnChange) {
  auto [e, trigger] = make_event<int>();
  int evs = 0, holds = 0;
  iter_ev([&](const int&) { evs++; }, e);
  // hold turns the event into a signal that starts at 0 and keeps the last value triggered. Its
  // observers follow the rule of signals: the second 5 equals the held value and is not passed on.
  auto h = hold(0, e);
  add_observer<int>(h, [&](const int&) { holds++; });
  auto doubled = lift_ev([](int v) { return 2 * v; }, e);
  int last = 0;
  iter_ev([&](const int& v) { last = v; }, doubled);
  trigger(5);
  trigger(5);
  EXPECT_EQ(evs, 2);
  EXPECT_EQ(holds, 1);
  EXPECT_EQ(state(h), 5);
  EXPECT_EQ(last, 10);
}

// ---- Documentation markup ----

TEST(DocMarkup, EveryRule) {
  struct Case {
    std::string in, out;
  };
  // Each row is one rule or its limit. A line break and the blanks after it become one space,
  // while blanks after \par, \_ and \$ are swallowed. A form that does not match in full is copied
  // unchanged: the empty {\em}, the nested braces in \emph{a{b}}, and \sectionref with a space
  // between its arguments.
  const std::vector<Case> cases = {
      {"a\n   b\nc", "a b c"},
      {"x < y & \"q\" 'a' > z", "x &lt; y &amp; &quot;q&quot; &apos;a&apos; &gt; z"},
      {"{\\em word} {\\tt code} {\\bf bold}", "<i>word</i> <tt>code</tt> {\\bf bold}"},
      {"{\\em}", "{\\em}"},
      {"\\verb|a{b}|", "<tt>a{b}</tt>"},
      {"\\ARG{\\$VERSION}", "<tt>$VERSION</tt>"},
      {"\\texttt{t}", "<tt>t</tt>"},
      {"\\emph{e}", "<i>e</i>"},
      {"\\emph{\\texttt{x}}", "<i><tt>x</tt></i>"},
      {"\\emph{a{b}}", "\\emph{a{b}}"},
      {"\\sectionref{merge}{Merging Conflicting Versions}", "Section 'Merging Conflicting Versions'"},
      {"\\sectionref{merge} {x}", "\\sectionref{merge} {x}"},
      {"a---b", "a\xE2\x80\x94" "b"},
      {"one\\par   two", "one\ntwo"},
      {"a\\_   b \\$  c", "a_b $c"},
      {"\\unknown{x} \\", "\\unknown{x} \\"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDoc(c.in), c.out) << c.in;
}

// markupRuns cuts the text wherever the set of open known tags changes. For "c" the tags are i,
// then tt inside it, so the run lists tt first.
TEST(DocMarkup, RunsCarryTheOpenTagsInnermostFirst) {
  const std::vector<std::string> known = {"i", "tt"};
  std::vector<markupRun> want = {{"a ", {}},
                                 {"b", {"i"}},
                                 {"c", {"tt", "i"}},
                                 {"d", {"i"}},
                                 // An unknown tag opens a level without a tag;
                                 // an unknown entity inserts nothing.
                                 {" <&\"'u&nope x<1> <B>", {}}};
  // The text around <b>u</b> stays in one run because no known tag changes there. &nope has no
  // semicolon, and <1> and <B> are not read as tags, so they are kept as plain text.
  EXPECT_EQ(markupRuns("a <i>b<tt>c</tt>d</i> &lt;&amp;&quot;&apos;<b>u</b>&zz;&nope x<1> <B>", known),
            want);
  // A closing tag with nothing open is harmless.
  EXPECT_EQ(markupRuns("</i>x", known), (std::vector<markupRun>{{"x", {}}}));
  // What the documentation says of itself comes out as written.
  EXPECT_EQ(markupRuns(formatDoc("use <a&b> \\ARG{\\$V}"), known),
            (std::vector<markupRun>{{"use <a&b> ", {}}, {"$V", {"tt"}}}));
  EXPECT_EQ(capitalizeFirst("sync"), "Sync");
  EXPECT_EQ(capitalizeFirst(""), "");
}

// ---- The assistant's profile ----

TEST(NewProfile, ExactBytesPerKind) {
  struct Case {
    newProfile p;
    std::string bytes;
  };
  // A line is written where its field applies: no label for an empty description, no fat line
  // unless it is set. Compression yields sshargs for SSH but not for RSH, though that row also
  // sets it. The user prefix is left out when there is no user.
  const std::vector<Case> cases = {
      {{.description = "", .kind = connectionKind::Local, .firstDir = "/a", .secondDir = "/b"},
       "# Parivo preferences\nroot = /a\nroot = /b\n"},
      {{.description = "Laptop",
        .kind = connectionKind::SSH,
        .host = "h",
        .user = "u",
        .compression = true,
        .firstDir = "/a",
        .secondDir = "docs",
        .fat = true},
       "# Parivo preferences\nlabel = Laptop\nroot = /a\nroot = ssh://u@h/docs\nsshargs = -C\nfat = "
       "true\n"},
      {{.kind = connectionKind::SSH, .host = "h", .compression = false, .firstDir = "/a",
        .secondDir = "d"},
       "# Parivo preferences\nroot = /a\nroot = ssh://h/d\n"},
      {{.kind = connectionKind::RSH, .host = "h", .user = "u", .compression = true,
        .firstDir = "/a", .secondDir = "d"},
       "# Parivo preferences\nroot = /a\nroot = rsh://u@h/d\n"},
      {{.kind = connectionKind::SOCKET, .host = "h", .port = "8000", .firstDir = "/a",
        .secondDir = "d"},
       "# Parivo preferences\nroot = /a\nroot = socket://h:8000/d\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(newProfileText(c.p), c.bytes);
}

TEST(NewProfile, LineBreaksAndSeparatorsAreRefused) {
  // Preferences are one per line, so the first value would add a root line of its own to the
  // profile. A lone carriage return is refused as well.
  for (std::string bad : {"x\nroot = /etc", "x\r"}) {
    EXPECT_THROW(newProfileText({.description = bad}), Util::Transient);
    EXPECT_THROW(newProfileText({.firstDir = bad}), Util::Transient);
    EXPECT_THROW(newProfileText({.kind = connectionKind::SSH, .host = bad}), Util::Transient);
  }
  // The name becomes a file name in the program's directory, so a name that is empty, refers to a
  // directory or contains a separator or line break is a problem.
  for (std::string bad : {"", "../x", "a/b", ".", "..", "a\nb"})
    EXPECT_TRUE(profileNameProblem(bad)) << bad;
  EXPECT_FALSE(profileNameProblem("work.2"));
  // A backslash separates names only on Windows.
  EXPECT_FALSE(profileNameProblem("a\\b"));
  {
    // The scope makes the code behave as on Windows, and the braces confine it to this one check.
    ModelSupport::OsTypeScope windows(Util::OsType::Win32);
    EXPECT_TRUE(profileNameProblem("..\\x"));
  }
  EXPECT_TRUE(isInteger("80"));
  // Only plain digits pass: a sign or a leading blank is refused, even where a number parser might
  // accept it.
  for (std::string bad : {"", "12a", "-1", "+1", " 1"}) EXPECT_FALSE(isInteger(bad)) << bad;
}

// Fixture that makes a fresh scratch directory the place where the program looks for its files, so
// tests can write profiles there and read back what the code leaves.
class ProgramDir : public ::testing::Test {
 protected:
  TestSupport::ScratchDir dir{"parivo_gtkprof_"};
  ModelSupport::PrefsScope prefs;
  void SetUp() override {
    std::string d = dir.path();
    // The path is captured by value, so the installed function holds its own copy and does not
    // refer to the fixture object.
    Util::supplyFileInParivoDirFn([d](const std::string& n) { return d + "/" + n; });
    // The shortcut slots are shared by the whole process. A binding left by an earlier test would
    // otherwise show up in the checks for empty slots.
    for (auto& k : profileKeys()) k.reset();
  }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be read at once. Binary mode keeps the bytes exact.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() + "/" + name, std::ios::binary) << bytes;
  }
  // A missing file also reads as an empty string; use exists where the difference matters.
  std::string contents(const std::string& name) {
    std::ifstream in(dir.path() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& name) {
    return std::filesystem::exists(dir.path() + "/" + name);
  }
};

TEST_F(ProgramDir, NewProfileNeverReplacesAnExistingOne) {
  writeNewProfile("p", "one\n");
  EXPECT_EQ(contents("p.prf"), "one\n");
  // The name is valid here, so the failure comes from the file system, as SystemFailure. A bad
  // name is refused with Transient instead.
  EXPECT_THROW(writeNewProfile("p", "two\n"), Failure::SystemFailure);
  EXPECT_EQ(contents("p.prf"), "one\n");
  EXPECT_THROW(writeNewProfile("../escape", "x"), Util::Transient);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/../escape.prf"));
}

// ---- The editor ----

TEST_F(ProgramDir, EditorRoundTrip) {
  write("inc", "ignore = Name b\n");
  // The profile mixes what the editor has to normalise: a comment, a blank line, a repeated
  // boolean, an include, a name in mixed case and a preference set to its default.
  write("p.prf",
        "# my comment\nbatch = true\nignore = Name a\ninclude inc\nbatch = true\nnumericIds = "
        "true\nbatch = false\n\nfastcheck = default\nlabel = L\n");
  auto entries = profileEntries(Prefs::readAFile("p"));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Names come back in lower case and sorted, not in file order, with one entry per preference.
  // fastcheck is absent because its value is default.
  EXPECT_EQ(names, (std::vector<std::string>{"batch", "ignore", "label", "numericids"}));
  // For a boolean the last of the three assignments counts, whereas a list such as ignore gathers
  // its values in reading order, the included file's among them.
  EXPECT_EQ(entries[0], (prefEntry{"batch", Prefs::typeTag::BOOL, {"false"}}));
  EXPECT_EQ(entries[1].values, (std::vector<std::string>{"Name a", "Name b"}));
  EXPECT_EQ(formatValue(entries[1].values), "Name a, Name b");
  // A row added later is written after the others: store order.
  entries.push_back({"times", Prefs::typeTag::BOOL, {"true"}});
  // Exchanges batch and label, so the expected text can show that profileText follows the order of
  // the vector and does not sort again.
  std::swap(entries[0], entries[2]);
  replaceFileContents(Prefs::profilePathname("p"), profileText(entries));
  // The include is flattened: Name b is now a line of the profile itself, and the user's comment
  // is gone.
  EXPECT_EQ(contents("p.prf"),
            "# Parivo preferences\nlabel = L\nignore = Name a\nignore = Name b\nbatch = "
            "false\nnumericids = true\ntimes = true\n");
  // After the exchange entries[0] is label. The refusal of line breaks holds for edited values as
  // it does for new profiles.
  entries[0].values = {"two\nroot = /etc"};
  EXPECT_THROW(profileText(entries), Util::Transient);
}

TEST_F(ProgramDir, TypeTable) {
  using T = Prefs::typeTag;
  struct Case {
    T tag;
    std::string name;
    std::vector<std::string> dflt;
  };
  // A text starts with one empty value, while a list starts with no values at all. BOOLDEF shares
  // the name and default of BOOL.
  const std::vector<Case> cases = {{T::BOOL, "boolean", {"true"}},   {T::BOOLDEF, "boolean", {"true"}},
                                   {T::INT, "integer", {"0"}},       {T::STRING, "text", {""}},
                                   {T::STRING_LIST, "text list", {}}, {T::CUSTOM, "custom", {}},
                                   {T::UNKNOWN, "unknown", {}}};
  for (const auto& c : cases) {
    EXPECT_EQ(nameOfType(c.tag), c.name);
    EXPECT_EQ(defaultValue(c.tag), c.dflt);
  }
  // An unrecognised preference keeps all its values in order, so it can still be shown and written
  // back.
  write("u.prf", "nosuchpref = a\nnosuchpref = b\n");
  EXPECT_EQ(profileEntries(Prefs::readAFile("u")),
            (std::vector<prefEntry>{{"nosuchpref", T::UNKNOWN, {"a", "b"}}}));
}

TEST_F(ProgramDir, FailedWriteKeepsTheProfile) {
  write("p.prf", "batch = true\n");
  // The two operations are the start and the end of a replacement: opening the new file, and
  // moving it over the old one. A failure at either must leave the old profile whole.
  for (std::string op : {"open_out_gen", "rename"}) {
    TestSupport::OpsFaultScope faults;
    faults.ops().failAll(op, Failure::ErrorKind::Enospc);
    EXPECT_THROW(replaceFileContents(Prefs::profilePathname("p"), "# Parivo preferences\n"),
                 Failure::SystemFailure)
        << op;
  }
  EXPECT_EQ(contents("p.prf"), "batch = true\n");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    left.push_back(e.path().filename().string());
  // The directory holds the profile alone, so neither failure left a temporary file behind.
  EXPECT_EQ(left, std::vector<std::string>{"p.prf"});
}

// ---- The profile manager ----

TEST_F(ProgramDir, ScanOrderRootsLabelsAndKeys) {
  // Of two labels the first is kept, and the key 05 is read as the number 5. The roots keep their
  // file order.
  write("b.prf", "root = /1\nroot = /2\nlabel = first\nlabel = second\nkey = 05\n");
  write("a.prf", "root = /x\n");
  // B and b must be two files here, so this test needs a file system that distinguishes case.
  write("B.prf", "include inc\n");
  write("inc", "root = /i\n");
  write(".hidden.prf", "");
  write("notaprofile", "");
  scanProfiles();
  const auto& s = scannedProfiles();
  ASSERT_EQ(s.size(), 3u);
  // Capitals sort before small letters, so B precedes a. Its root comes from the included file,
  // which shows that the scan follows includes.
  EXPECT_EQ(s[0], (scannedProfile{"B", {{"/i"}, std::nullopt}}));
  EXPECT_EQ(s[1], (scannedProfile{"a", {{"/x"}, std::nullopt}}));
  EXPECT_EQ(s[2], (scannedProfile{"b", {{"/1", "/2"}, "first"}}));
  // The slot holds the profile with what the scan read of it.
  EXPECT_EQ(profileKeys()[5], std::optional<scannedProfile>(s[2]));
  for (std::size_t i = 0; i < 10; i++) {
    if (i != 5) {
      EXPECT_FALSE(profileKeys()[i].has_value()) << i;
    }
  }
}

TEST_F(ProgramDir, BadOrTakenKeysFailTheScan) {
  struct Case {
    std::string key, message;
  };
  // The rows cover a number beyond one digit, a sign, text that is no number, and a valid digit
  // that another profile already holds.
  const std::vector<Case> cases = {
      {"12", "Value of 'key' preference must be a single digit (0-9), not 12"},
      {"10", "Value of 'key' preference must be a single digit (0-9), not 10"},
      {"-1", "Value of 'key' preference must be a single digit (0-9), not -1"},
      {"x", "Value of 'key' preference must be a single digit (0-9), not x"},
      {"7", "shortcut key 7 is already bound to profile a"},
  };
  write("a.prf", "key = 7\n");
  // Profile a stays in place and binds 7 again on every scan. The error still names b, so a
  // binding left by an earlier scan does not count as taken.
  for (const auto& c : cases) {
    write("b.prf", "key = " + c.key + "\n");
    try {
      scanProfiles();
      ADD_FAILURE() << c.key;
    } catch (const Util::Fatal& e) {
      EXPECT_EQ(e.message(), "Error scanning profile " + Prefs::profilePathname("b") + ":\n" +
                                 c.message);
    }
  }
  // The first profile of the digit keeps it, with its own information.
  write("a.prf", "key = 7\nlabel = A\n");
  // 07 is the same digit as 7, so the clash is found by value and not by spelling.
  write("b.prf", "key = 07\n");
  EXPECT_THROW(scanProfiles(), Util::Fatal);
  // The slot is checked after the failed scan: what a bound before the error remains, and its
  // label is the one just written.
  EXPECT_EQ(profileKeys()[7], (std::optional<scannedProfile>({"a", {{}, "A"}})));
}

TEST_F(ProgramDir, DeleteTakesOnlyAProfileFile) {
  write("work.prf", "root = /a\n");
  write("other.prf", "");
  // A plain file with the profile's bare name takes precedence when the profile is read, so
  // deleting other.prf would remove something other than what the user saw.
  write("other", "not a profile: read in place of other.prf");
  deleteProfileFile("work");
  EXPECT_FALSE(exists("work.prf"));
  // Gone already, a file of another name, outside the directory: reported.
  for (std::string p : {"work", "other", "../x", ""})
    EXPECT_THROW(deleteProfileFile(p), Util::Transient) << p;
  EXPECT_TRUE(exists("other"));
  EXPECT_TRUE(exists("other.prf"));
  // The suffix alone is not enough: a directory with a profile's name is refused too.
  std::filesystem::create_directory(dir.path() + "/d.prf");
  EXPECT_THROW(deleteProfileFile("d"), Util::Transient);
}

}  // namespace
