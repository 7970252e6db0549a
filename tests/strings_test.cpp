// The built-in manual: its sections and their lookup, its layout for an
// 80-column terminal, the preference reference made from the registry, and
// the plain-text form of the preferences' documentation notation.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pbase/prefs.h"
#include "strings.h"

namespace {

TEST(Manual, SectionsAndLookup) {
  const std::vector<Strings::section>& all = Strings::manualSections();
  // Stops the test here if the number is wrong, since the checks below index into the list.
  ASSERT_EQ(all.size(), 17u);
  const std::vector<std::string> keys = {"about",   "",        "",         "people", "lists",
                                         "status",  "copying", "ack",      "install", "tutorial",
                                         "basics",  "failures", "",        "running", "ssh",
                                         "news",    ""};
  // Sections with an empty key are checked by position alone, as a lookup cannot tell them apart.
  for (std::size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(all[i].key, keys[i]) << all[i].title;
    // Every section starts with its title and ends a line.
    EXPECT_EQ(all[i].text.substr(0, all[i].title.size() + 1), all[i].title + "\n");
  }
  EXPECT_EQ(all[1].title, "Overview");
  EXPECT_EQ(all[16].title, "Junk");
  EXPECT_EQ(all[15].title, "Changes in Version 2.40.16");
  ASSERT_NE(Strings::find(""), nullptr);
  // Four sections have an empty key; the lookup returns the first of them.
  EXPECT_EQ(Strings::find("")->title, "Overview");
  ASSERT_NE(Strings::find("tutorial"), nullptr);
  EXPECT_EQ(Strings::find("tutorial")->title, "Tutorial");
  EXPECT_EQ(Strings::find("Tutorial"), nullptr);  // keys are case-sensitive
  EXPECT_EQ(Strings::find("tutorial "), nullptr);
  // A title is no key: the section called "Junk" has an empty one and is not found by its name.
  EXPECT_EQ(Strings::find("Junk"), nullptr);
}

TEST(Manual, FitsAnEightyColumnTerminal) {
  for (const Strings::section& s : Strings::manualSections()) {
    std::istringstream in(s.text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      n++;
      // The limit is 79 characters, one less than the width, so that a full line does not touch
      // the last column.
      EXPECT_LE(line.size(), 79u) << s.title << " line " << n << ": " << line;
      // A tab counts as one character here but takes up more on the screen, so it would make the
      // length check above meaningless.
      EXPECT_EQ(line.find('\t'), std::string::npos) << s.title << " line " << n;
      EXPECT_TRUE(line.empty() || line.back() != ' ') << s.title << " line " << n;
    }
  }
}

TEST(Manual, CopyingStatesTheLicenceOfTheRepository) {
  std::ifstream in(std::string(PARIVO_SOURCE_DIR) + "/LICENSE");
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_NE(file.str().find("Copyright (c) the Parivo authors"), std::string::npos);
  const std::string& copying = Strings::find("copying")->text;
  EXPECT_NE(copying.find("MIT licence"), std::string::npos);
  EXPECT_NE(copying.find("Copyright (c) the Parivo authors"), std::string::npos);
  // The same words as the file, whatever the line breaks.
  auto words = [](const std::string& s) {
    // Splits at any white space and joins the words with single spaces, so two texts that differ
    // only in their line breaks become equal.
    std::istringstream in(s);
    std::string w, out;
    while (in >> w) out += w + " ";
    return out;
  };
  std::string licence = words(file.str());
  // Takes everything from this phrase to the end of the file. If the phrase is missing, substr
  // throws and the test fails instead of comparing nothing.
  std::string grant = licence.substr(licence.find("Permission is hereby granted"));
  EXPECT_NE(words(copying).find(grant), std::string::npos);
}

// The reference in "running" is the registry's: every documented
// preference appears with its argument word, in the registry's order, and
// nothing else is listed.
TEST(Manual, PreferenceReferenceComesFromTheRegistry) {
  const std::string ref = Strings::preferenceReference();
  const std::string& running = Strings::find("running")->text;
  EXPECT_NE(running.find(ref), std::string::npos);
  // The newline in front lets the first entry be found by the same "\n  -" search as the others.
  const std::string lines = "\n" + ref;
  std::size_t last = 0;
  int listed = 0;
  for (const std::string& name : Prefs::list()) {
    Prefs::Documentation d = Prefs::documentation(name);
    // Preferences without any documentation are left out of the reference, so they are not counted
    // either.
    if (d.doc.empty() && d.full.empty()) continue;
    std::string arg;
    switch (Prefs::typ(name)) {
      case Prefs::typeTag::BOOL:
        break;
      case Prefs::typeTag::INT:
        arg = " n";
        break;
      default:
        arg = " xxx";
    }
    // The search covers the whole line, from the break before it to the break after it, so a name
    // that is the beginning of a longer one cannot match the wrong entry.
    std::size_t here = lines.find("\n  -" + name + arg + "\n");
    ASSERT_NE(here, std::string::npos) << name;
    // Positions must grow from one preference to the next, which is the registry's order. The
    // first has no predecessor to be compared with.
    EXPECT_TRUE(listed == 0 || here > last) << name << " out of order";
    last = here;
    listed++;
  }
  int headings = 0;
  std::istringstream in(ref);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("  -", 0) == 0) headings++;
  // The loop above showed that nothing is missing; equal counts show that there is no extra entry.
  EXPECT_EQ(headings, listed);
  EXPECT_GT(listed, 50);
  // The driver's own, with their documentation made plain.
  EXPECT_NE(ref.find("  -version\n      Print the current version number and exit. (This option "
                     "only makes sense\n      on the command line.)\n"),
            std::string::npos)
      << ref.substr(ref.find("  -version"), 200);
  EXPECT_EQ(ref.find("-prefsdocs"), std::string::npos);  // hidden
}

TEST(Manual, DocumentationNotationAsPlainText) {
  struct Case {
    std::string doc, plain;
  };
  // Commands lose their markup and keep their text, and nested ones are undone as well. A line
  // break with its indentation becomes one space, \par starts a new line at the same indent, and
  // an unknown command such as \UNC stays as written.
  const std::vector<Case> cases = {
      {"Use {\\tt -batch} and {\\em never} ask.", "Use -batch and never ask."},
      {"Give \\ARG{root} or \\texttt{path} \\emph{here}.", "Give root or path here."},
      {"Nested \\emph{\\texttt{x}} too.", "Nested x too."},
      {"See \\sectionref{merge}{Merging Conflicting Versions}.",
       "See Section 'Merging Conflicting Versions'."},
      {"Type \\verb|ignore = Name *.o| there.", "Type ignore = Name *.o there."},
      {"a---b, \\$HOME and a\\_b", "a--b, $HOME and a_b"},
      {"one\n    line", "one line"},
      {"first.\\par second.", "first.\n      second."},
      {"{\\bf bold} is plain, \\UNC stays", "bold is plain, \\UNC stays"},
      {"Patterns: <a> & \"b\"", "Patterns: <a> & \"b\""},
  };
  for (const Case& c : cases) {
    // Indent 6 and width 78; the samples are short enough to stay on one line, so apart from \par
    // no break is expected.
    std::string out = Strings::fillDoc(c.doc, 6, 78);
    EXPECT_EQ(out, "      " + c.plain + "\n") << c.doc;
  }
  // Filling: at most the width, words kept whole, one too long alone.
  std::string words;
  for (int i = 0; i < 40; i++) words += "word" + std::to_string(i) + " ";
  // The 90 letters cannot fit into a width of 40 less the indent of 4, so they test the rule for a
  // word that is too long.
  std::istringstream in(Strings::fillDoc(words + std::string(90, 'x'), 4, 40));
  std::string line, joined;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.substr(0, 4), "    ");
    // Only the long word contains an x, so this exempts its line alone from the limit.
    if (line.find('x') == std::string::npos) {
      EXPECT_LE(line.size(), 40u) << line;
    }
    joined += line.substr(4) + " ";
  }
  // Each line break was turned back into a space, so equality proves that no word was lost, split
  // or moved by the filling.
  EXPECT_EQ(joined, words + std::string(90, 'x') + " ");
}

}  // namespace
