// The registry: creation, aliases, queries, the summary and the docs,
// resetting, and the dump and load of values.
#include "pbase/prefs.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "pbase/marshal.h"
#include "system/channel.h"

namespace {

using Prefs::boolWithDefault;
using Prefs::typeTag;

// One handle for each kind of preference. Tests use them to read and set values and to look at the
// explicitlySet flag, which no query by name here returns.
struct Declared {
  Prefs::pref<bool> verbose, on;
  Prefs::pref<int> count;
  Prefs::pref<std::string> label;
  Prefs::pref<std::string> root;
  Prefs::pref<std::vector<std::string>> items;
  Prefs::pref<boolWithDefault> tri;
  Prefs::pref<int> mode;
  Prefs::pref<bool> secret;
  Prefs::pref<std::string> longname;
};

// Created once per process, as module initializers would.
Declared& d() {
  static Declared* p = [] {
    auto* x = new Declared();
    x->verbose = Prefs::createBool(
        {.name = "t_verbose", .dflt = false, .doc = "be chatty", .fulldoc = "Full verbose text."});
    // A leading '!' in the short text moves a preference to the advanced options; the mark itself
    // is not shown.
    x->on = Prefs::createBool({.name = "t_on", .dflt = true, .doc = "!log actions"});
    x->count = Prefs::createInt(
        {.name = "t_count", .dflt = 4, .doc = "!how many", .fulldoc = "Full count text."});
    x->label = Prefs::createString({.name = "t_label", .dflt = "lbl", .doc = "a label"});
    // Prefs::name lists the main name first and then the aliases in the order of these two calls.
    Prefs::alias(x->label, "t_lab");
    Prefs::alias(x->label, "t_lb");
    // The local mark travels with the dump entry, where it decides what loading does if the name
    // is unknown.
    x->root = Prefs::createFspath({.name = "t_root", .local = true, .dflt = "/r", .doc = "a root"});
    x->items = Prefs::createStringList({.name = "t_items", .doc = "items"});
    x->tri = Prefs::createBoolWithDefault({.name = "t_tri", .doc = "tri"});
    // The first function parses: it gets the current value and the text and returns the new value,
    // so "up" counts from what is there. It refuses a text by throwing IllegalValue.
    x->mode = Prefs::create<int>(
        {.name = "t_mode", .dflt = 0, .doc = "a mode"},
        [](const int& cur, const std::string& s) {
          if (s == "up") return cur + 1;
          throw Prefs::IllegalValue("bad mode " + s);
        },
        [](const int& v) {
          // The printer may return several texts, and a dump to stderr writes one line for each;
          // the second text is here to show that.
          return std::vector<std::string>{std::to_string(v), "again"};
        });
    // A leading '*' hides the preference from the summary, from Prefs::list and from queries by
    // name, though not from the full documentation.
    x->secret = Prefs::createBool(
        {.name = "t_secret", .dflt = false, .doc = "*hidden one", .fulldoc = "Hidden full text."});
    // The name is 19 characters long, too wide for the column of the summary; SummaryLines checks
    // how such a line is laid out.
    x->longname =
        Prefs::createString({.name = "t_abcdefghijklmnopq", .dflt = "", .doc = "twenty chars"});
    return x;
  }();
  return *p;
}

// Values live in one registry for the whole process, so each test starts by putting them back to
// their defaults. Names cannot be taken back: a test that needs further preferences must register
// names not used elsewhere.
class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d();
    Prefs::resetToDefaults();
  }
};

TEST_F(PrefsTest, KindsAndDocumentation) {
  EXPECT_EQ(Prefs::typ("t_verbose"), typeTag::BOOL);
  EXPECT_EQ(Prefs::typ("t_count"), typeTag::INT);
  EXPECT_EQ(Prefs::typ("t_label"), typeTag::STRING);
  // A path preference reports the same kind as a plain string.
  EXPECT_EQ(Prefs::typ("t_root"), typeTag::STRING);
  EXPECT_EQ(Prefs::typ("t_items"), typeTag::STRING_LIST);
  EXPECT_EQ(Prefs::typ("t_tri"), typeTag::BOOLDEF);
  EXPECT_EQ(Prefs::typ("t_mode"), typeTag::CUSTOM);
  // Hidden preferences, aliases and unknown names have no kind and no docs.
  for (const char* n : {"t_secret", "t_lab", "t_lb", "t_nothing"}) {
    EXPECT_EQ(Prefs::typ(n), typeTag::UNKNOWN) << n;
    EXPECT_EQ(Prefs::documentation(n), (Prefs::Documentation{"", "", false})) << n;
  }
  // The last field tells whether the option is a basic one: true here, false for t_count, whose
  // text starts with '!'.
  EXPECT_EQ(Prefs::documentation("t_verbose"),
            (Prefs::Documentation{"be chatty", "Full verbose text.", true}));
  EXPECT_EQ(Prefs::documentation("t_count"),
            (Prefs::Documentation{"how many", "Full count text.", false}));
  // A boolean that is true by default has this remark added to its short text.
  EXPECT_EQ(Prefs::documentation("t_on"),
            (Prefs::Documentation{"log actions (default true)", "", false}));
  EXPECT_EQ(Prefs::canonicalName("t_lab"), "t_label");
  EXPECT_EQ(Prefs::canonicalName("t_lb"), "t_label");
  EXPECT_EQ(Prefs::canonicalName("t_label"), "t_label");
  EXPECT_EQ(Prefs::name(d().label), (std::vector<std::string>{"t_label", "t_lab", "t_lb"}));
}

TEST_F(PrefsTest, ListIsSortedWithoutHiddenOrAliases) {
  std::vector<std::string> l = Prefs::list();
  EXPECT_TRUE(std::is_sorted(l.begin(), l.end()));
  auto has = [&](const std::string& n) { return std::find(l.begin(), l.end(), n) != l.end(); };
  EXPECT_TRUE(has("t_label"));
  EXPECT_TRUE(has("t_mode"));
  EXPECT_FALSE(has("t_secret"));
  EXPECT_FALSE(has("t_lab"));
}

// An alias occupies its name just as a main name does, and the kind makes no difference: t_verbose
// is a boolean, yet creating an integer under that name fails.
TEST_F(PrefsTest, RegisteringANameTwiceIsFatal) {
  for (const char* n : {"t_verbose", "t_lab"}) {
    try {
      Prefs::createInt({.name = n, .dflt = 0});
      FAIL() << n;
    } catch (const Util::Fatal& e) {
      EXPECT_EQ(e.message(), std::string("Preference ") + n + " registered twice");
    }
  }
}

TEST_F(PrefsTest, SetOverrideAndReset) {
  Prefs::set(d().count, 9);
  EXPECT_TRUE(d().count->explicitlySet);
  // An explicitly set value wins over a new default, so 9 stays.
  Prefs::overrideDefault(d().count, 5);
  EXPECT_EQ(Prefs::read(d().count), 9);
  Prefs::resetToDefaults();
  EXPECT_EQ(Prefs::read(d().count), 4);
  EXPECT_FALSE(d().count->explicitlySet);
  // After the reset nothing is set explicitly, so the override takes effect. It does not mark the
  // value as set, and readDefault still gives the 4 from the declaration.
  Prefs::overrideDefault(d().count, 5);
  EXPECT_EQ(Prefs::read(d().count), 5);
  EXPECT_FALSE(d().count->explicitlySet);
  EXPECT_EQ(Prefs::readDefault(d().count), 4);
}

// What a description leaves out takes the kind's own default; a list's
// default is kept under the values added later, and reset brings it back.
TEST_F(PrefsTest, DefaultsFromTheDescription) {
  struct Made {
    Prefs::pref<std::vector<std::string>> dirs, empty;
    Prefs::pref<boolWithDefault> undecided, decided;
    Prefs::pref<int> zero;
  };
  // Static because the names can be registered only once; running the test again in the same
  // process would otherwise be fatal.
  static Made m = [] {
    Made x;
    x.dirs = Prefs::createStringList({.name = "t_dirs", .dflt = {"a", "b"}, .doc = "dirs"});
    x.empty = Prefs::createStringList({.name = "t_empty"});
    x.undecided = Prefs::createBoolWithDefault({.name = "t_undecided"});
    x.decided = Prefs::createBoolWithDefault({.name = "t_decided", .dflt = boolWithDefault::False});
    x.zero = Prefs::createInt({.name = "t_zero", .doc = "!zero", .fulldoc = "Zero."});
    return x;
  }();
  EXPECT_EQ(Prefs::read(m.dirs), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Prefs::read(m.empty).empty());
  EXPECT_EQ(Prefs::read(m.undecided), boolWithDefault::Default);
  EXPECT_EQ(Prefs::read(m.decided), boolWithDefault::False);
  EXPECT_EQ(Prefs::read(m.zero), 0);
  EXPECT_EQ(Prefs::documentation("t_zero"), (Prefs::Documentation{"zero", "Zero.", false}));
  EXPECT_FALSE(m.dirs->explicitlySet);
  Prefs::loadStrings({"t_dirs = c"});
  // The new value goes in front of the default instead of replacing it: {a, b} becomes {c, a, b}.
  EXPECT_EQ(Prefs::read(m.dirs), (std::vector<std::string>{"c", "a", "b"}));
  Prefs::resetToDefaults();
  EXPECT_EQ(Prefs::read(m.dirs), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PrefsTest, SummaryLines) {
  std::string s = Prefs::optionSummary("usage");
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(s.rfind("usage\nBasic options: \n", 0), 0u);
  // The position of this heading divides the summary: basic options come before it, advanced ones
  // after it.
  std::size_t adv = s.find("\nAdvanced options: \n");
  ASSERT_NE(adv, std::string::npos);
  std::size_t on = s.find(" -t_on              log actions (default true)\n");
  // The name and its argument letter are padded to one common width: "t_count n" has 9 characters
  // and 9 blanks follow, just as after "t_verbose".
  std::size_t count = s.find(" -t_count n         how many\n");
  std::size_t verbose = s.find(" -t_verbose         be chatty\n");
  EXPECT_GT(on, adv);
  EXPECT_GT(count, adv);
  EXPECT_LT(verbose, adv);
  // The name and " xxx" take 23 columns: one blank is still kept.
  EXPECT_NE(s.find(" -t_abcdefghijklmnopq xxx twenty chars\n"), std::string::npos);
  EXPECT_EQ(s.find("t_secret"), std::string::npos);
  // The blank at the end keeps the search from matching t_label.
  EXPECT_EQ(s.find(" -t_lab "), std::string::npos);
  EXPECT_EQ(s.find("!"), std::string::npos);
}

// The documentation goes to stderr through a buffered channel, so the flush must come before the
// captured text is fetched. An entry shows the name and the argument letter, which is "n" for an
// integer and nothing for a boolean.
TEST_F(PrefsTest, FullDocsIncludeHiddenButNotAliases) {
  testing::internal::CaptureStderr();
  Prefs::printFullDocs();
  Channel::stdErr().flush();
  std::string s = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.rfind("\\begin{description}\n", 0), 0u);
  EXPECT_TRUE(Util::endswith(s, "\\end{description}\n"));
  EXPECT_NE(s.find("\\item [{t_count \\tt n}]\nFull count text.\n\n"), std::string::npos);
  EXPECT_NE(s.find("\\item [{t_verbose \\tt }]\nFull verbose text.\n\n"), std::string::npos);
  EXPECT_NE(s.find("\\item [{t_secret \\tt }]\nHidden full text.\n\n"), std::string::npos);
  EXPECT_EQ(s.find("{t_lab "), std::string::npos);
  EXPECT_EQ(s.find("{t_label "), std::string::npos);  // its full text is empty
  EXPECT_LT(s.find("t_count"), s.find("t_secret"));
}

// A list gives one line for each element in stored order, here b before a, and a custom preference
// one line for each text from its printer.
TEST_F(PrefsTest, DumpToStderrListsEveryForm) {
  Prefs::set(d().items, {"b", "a"});
  testing::internal::CaptureStderr();
  Prefs::dumpPrefsToStderr();
  Channel::stdErr().flush();
  std::string s = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.rfind("Preferences:\n", 0), 0u);
  EXPECT_NE(s.find("t_items = b\nt_items = a\n"), std::string::npos);
  EXPECT_NE(s.find("t_mode = 0\nt_mode = again\n"), std::string::npos);
  EXPECT_NE(s.find("t_tri = default\n"), std::string::npos);
  // Newest registration first.
  EXPECT_LT(s.find("t_mode = "), s.find("t_verbose = "));
}

// The parser sees the value left by the entry before it, so two times "up" goes from 0 to 1 to 2.
TEST_F(PrefsTest, CustomParserFailureLeavesTheCellAlone) {
  Prefs::loadStrings({"t_mode = up", "t_mode = up"});
  EXPECT_EQ(Prefs::read(d().mode), 2);
  Prefs::resetToDefaults();
  try {
    Prefs::loadStrings({"t_mode = sideways"});
    FAIL();
  } catch (const Util::Fatal& e) {
    // The IllegalValue from the parser arrives as a Util::Fatal with the position put in front of
    // its text.
    EXPECT_EQ(e.message(), "File \"<internal>\", line 1: bad mode sideways");
  }
  // The parser throws before a new value exists, so neither the value nor the flag has changed.
  EXPECT_EQ(Prefs::read(d().mode), 0);
  EXPECT_FALSE(d().mode->explicitlySet);
}

// The data of one dump entry, after the header.
std::string dataOf(const Prefs::dumpEntry& e) {
  return e.data.substr(Marshal::kHeaderSize);
}

// The result refers into the list passed in and is valid only as long as that list. A missing name
// throws, which ends the test with that name in the report.
const Prefs::dumpEntry& entryFor(const std::vector<Prefs::dumpEntry>& l, const std::string& n) {
  for (const auto& e : l)
    if (e.name == n) return e;
  throw std::runtime_error("no entry " + n);
}

TEST_F(PrefsTest, DumpEntriesAreValueAndNamesPairs) {
  Prefs::set(d().tri, boolWithDefault::False);
  std::vector<Prefs::dumpEntry> l = Prefs::dump();
  // Newest registration first.
  auto pos = [&](const std::string& n) {
    // An index into the list; a name that is not there gives the size of the list.
    return std::find_if(l.begin(), l.end(), [&](const auto& e) { return e.name == n; }) - l.begin();
  };
  EXPECT_LT(pos("t_mode"), pos("t_verbose"));
  EXPECT_TRUE(entryFor(l, "t_root").local);
  EXPECT_FALSE(entryFor(l, "t_on").local);
  // (true, ["t_on"]): a pair block, 1, and a one-element list.
  EXPECT_EQ(dataOf(entryFor(l, "t_on")), std::string("\xA0\x41\xA0\x24t_on\x40", 9));
  // False is the second constant alternative.
  EXPECT_EQ(dataOf(entryFor(l, "t_tri")), std::string("\xA0\x41\xA0\x25t_tri\x40", 10));
  // Written with sharing allowed: the objects are counted.
  Marshal::Header h =
      Marshal::parseHeader(reinterpret_cast<const unsigned char*>(entryFor(l, "t_on").data.data()));
  // The three objects are the pair, the single list cell and the name string. The value and the
  // end of the list are plain constants and are not counted.
  EXPECT_EQ(h.objects, 3u);
  auto names = Marshal::from_string<std::pair<std::string, std::vector<std::string>>>(
      entryFor(l, "t_label").data);
  EXPECT_EQ(names.second, (std::vector<std::string>{"t_label", "t_lab", "t_lb"}));
}

TEST_F(PrefsTest, DumpAndLoadRestoreValuesAndKeepFlags) {
  Prefs::set(d().verbose, true);
  Prefs::set(d().count, -70000);
  // The explicit length of 5 keeps the zero byte and the 'c' after it, which a plain C string
  // would lose.
  Prefs::set(d().label, std::string("a\nb\0c", 5));
  Prefs::set(d().items, {"y", "x"});
  Prefs::set(d().tri, boolWithDefault::True);
  Prefs::set(d().mode, 3);
  // Assigning the field directly bypasses Prefs::set, so the flag stays false. The dump has to
  // carry the value all the same.
  d().root->value = "/elsewhere";  // a value without the explicit flag
  std::vector<Prefs::dumpEntry> l = Prefs::dump();
  // Through the encoding, as the remote layer sends them.
  l = Marshal::from_string<std::vector<Prefs::dumpEntry>>(Marshal::to_string(l));
  Prefs::resetToDefaults();
  // Changed after the dump was taken. Loading must bring back true, although that is merely the
  // default and the value here was set explicitly.
  Prefs::set(d().on, false);
  Prefs::load(l);
  EXPECT_EQ(Prefs::read(d().verbose), true);
  EXPECT_EQ(Prefs::read(d().on), true);
  EXPECT_EQ(Prefs::read(d().count), -70000);
  EXPECT_EQ(Prefs::read(d().label), std::string("a\nb\0c", 5));
  EXPECT_EQ(Prefs::read(d().items), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(Prefs::read(d().tri), boolWithDefault::True);
  EXPECT_EQ(Prefs::read(d().mode), 3);
  EXPECT_EQ(Prefs::read(d().root), "/elsewhere");
  // Loading leaves the explicitly-set flags as they were.
  EXPECT_FALSE(d().verbose->explicitlySet);
  // Still true from the call to Prefs::set after the reset, while t_verbose got its value from the
  // dump alone and stays unmarked.
  EXPECT_TRUE(d().on->explicitlySet);
  // The dump carries the names too; loading must not add them a second time.
  EXPECT_EQ(Prefs::name(d().label), (std::vector<std::string>{"t_label", "t_lab", "t_lb"}));
}

// An unknown name is skipped if its entry is marked local and is fatal otherwise.
TEST_F(PrefsTest, LoadOfUnknownNames) {
  auto entry = [](const std::string& n, bool local, int v) {
    return Prefs::dumpEntry{n, local, Prefs::ValueCodec<int>::encode(v, {n})};
  };
  Prefs::load({entry("t_zz_local", true, 1), entry("t_count", false, 11)});
  // Shows that the entry after the skipped one was still applied.
  EXPECT_EQ(Prefs::read(d().count), 11);
  try {
    Prefs::load(
        {entry("t_count", false, 12), entry("t_zz", false, 1), entry("t_count", false, 13)});
    FAIL();
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.message(), "Preference t_zz not found: inconsistent Parivo versions??");
  }
  // Entries are applied in order: 12 is stored, t_zz fails, and the 13 behind it is not reached.
  // What came before the failure is not undone.
  EXPECT_EQ(Prefs::read(d().count), 12);
}

}  // namespace
