/*
 * Checks file names from three sides: building them from strings, comparing and hashing them under
 * the case mode in force, and decoding them from marshalled bytes. Preferences and the pretended
 * system are shared by the whole process, so tests that change them do it through scope objects
 * that put them back. A plain string and a name marshal to the same bytes, and the decoding tests
 * use this to feed in names that fromString would refuse. The last test repeats the basic checks
 * for lengths on both sides of the inline storage limit.
 */
#include "name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case.h"
#include "model_support.h"
#include "path.h"
#include "pbase/marshal.h"
#include "test_support.h"

namespace {

using ModelSupport::OsTypeScope;
using ModelSupport::PrefsScope;
using TestSupport::expectFailure;

TEST(Name, FromStringKeepsBytes) {
  EXPECT_EQ(Name::toString(Name::fromString("a b\xC9")), "a b\xC9");
  EXPECT_EQ(Name::toString(Name::fromString("c:foo")), "c:foo");
  EXPECT_EQ(Name::toString(Name::fromString("...")), "...");
}

TEST(Name, FromStringRefusals) {
  // The empty string counts as a caller's mistake and raises an invalid-argument failure, while
  // the other refusals below are Transient failures with a message about the file name.
  TestSupport::expectInvalidArgument([] { Name::fromString(""); }, "Name.fromString(empty string)");
  expectFailure<Util::Transient>([] { Name::fromString("a/b"); }, "Filename 'a/b' contains a '/'");
  expectFailure<Util::Transient>([] { Name::fromString("."); }, "Filename '.' is not allowed");
  expectFailure<Util::Transient>([] { Name::fromString(".."); }, "Filename '..' is not allowed");
  // The explicit length 3 keeps the NUL and the b after it; built from the bare literal, the
  // string would end after the a and be accepted.
  expectFailure<Util::Transient>([] { Name::fromString(std::string("a\0b", 3)); },
                                 "Filename 'a b' contains a NUL byte");
}

TEST(Name, BadFileTable) {
  struct Case {
    const char* name;
    bool bad;
  };
  // A device name counts in either case and up to the first dot, so nul.tar.gz is bad while
  // conx.txt and x.con are not. Only a single digit from 1 up makes a port: com0 and com10 pass. A
  // dot or space is bad at the end, yet fine in front.
  const Case cases[] = {
      {"con", true},        {"CON.txt", true},   {"aux", true},        {"Com3.txt", true},
      {"nul.tar.gz", true}, {"LpT9", true},      {"prn.", true},       {"a:b", true},
      {"x.", true},         {"x ", true},        {"a\tb", true},       {"a\x1f", true},
      {"a\"b", true},       {"a<b", true},       {"a>b", true},        {"a|b", true},
      {"a?b", true},        {"a*b", true},       {"a\\b", true},       {"console", false},
      {"com0", false},      {"com10", false},    {"auxiliary", false}, {"lpt", false},
      {"a.b", false},       {".profile", false}, {" x", false},        {"\xC9t\xE9", false},
      {"conx.txt", false},  {"x.con", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Name::badFile(Name::fromString(c.name)), c.bad) << c.name;
}

TEST(Name, ComparedAndHashedThroughTheCaseMode) {
  // In Latin-1 these bytes are a capital and a small e with acute, so the two names differ in case
  // alone. Both are built before any scope opens, which shows that the mode counts when names are
  // compared, not when they are made.
  Name::t upper = Name::fromString("\xC9t\xC9"), lower = Name::fromString("\xE9t\xE9");
  {
    PrefsScope p(ModelSupport::caseModeLines(0));
    EXPECT_FALSE(Name::eq(upper, lower));
    EXPECT_NE(Name::hash(upper), Name::hash(lower));
  }
  {
    PrefsScope p(ModelSupport::caseModeLines(1));
    EXPECT_TRUE(Name::eq(upper, lower));
    // Names that compare equal must also hash equal, or a hash table keyed by name would miss
    // entries in the insensitive mode.
    EXPECT_EQ(Name::hash(upper), Name::hash(lower));
  }
}

TEST(Name, NormalizeAndBadEncodingFollowTheMode) {
  Name::t decomposed = Name::fromString("e\xCC\x81");  // e + combining acute
  Name::t latin1 = Name::fromString("\xE9");
  {
    PrefsScope p(ModelSupport::caseModeLines(0));
    EXPECT_EQ(Name::toString(Name::normalize(decomposed)), "e\xCC\x81");
    EXPECT_FALSE(Name::badEncoding(latin1));
  }
  {
    PrefsScope p(ModelSupport::caseModeLines(3));
    // Three bytes become two: e, CC 81 is composed into the single character C3 A9. In mode 0
    // above, the same name came back untouched.
    EXPECT_EQ(Name::toString(Name::normalize(decomposed)), "\xC3\xA9");
    // E9 opens a three-byte sequence in UTF-8, and nothing follows it here, so the name is badly
    // encoded in the Unicode mode.
    EXPECT_TRUE(Name::badEncoding(latin1));
    EXPECT_FALSE(Name::badEncoding(decomposed));
  }
}

// Names and paths arrive from a peer and from archive files: what the
// invariant excludes must never decode into a value that is later joined
// onto a root.
TEST(Name, ReceivedNamesAreChecked) {
  // Fixes the system to Unix whatever the host is, because the backslash and colon accepted at the
  // end of this test are refused under Win32.
  OsTypeScope os(Util::OsType::Unix);
  const std::vector<std::string> bad = {"", ".", "..", "a/b", "/", std::string("a\0b", 3)};
  for (const std::string& s : bad) {
    // Encoded as a plain string, since no Name::t can hold these values. The refusal therefore has
    // to come from the decoder.
    std::string enc = Marshal::to_string(s);
    expectFailure<Marshal::Error>([&] { Marshal::from_string<Name::t>(enc); },
                                  "input_value: bad file name");
  }
  Name::t n = Marshal::from_string<Name::t>(Marshal::to_string(std::string("a\\b:c")));
  EXPECT_EQ(Name::toString(n), "a\\b:c");
  EXPECT_EQ(Marshal::to_string(n), Marshal::to_string(std::string("a\\b:c")));
}

TEST(Name, ReceivedNamesOnWindowsRefuseSeparatorsAndDrives) {
  OsTypeScope os(Util::OsType::Win32);
  for (const char* s : {"a\\b", "c:", "x:y", "\\"}) {
    std::string enc = Marshal::to_string(std::string(s));
    expectFailure<Marshal::Error>([&] { Marshal::from_string<Name::t>(enc); },
                                  "input_value: bad file name");
  }
  EXPECT_EQ(Name::toString(Marshal::from_string<Name::t>(Marshal::to_string(std::string("ok")))),
            "ok");
}

TEST(Name, ReceivedInsideARecord) {
  using Entry = std::pair<Name::t, int>;
  // The pair is encoded with a string in the name's place and decoded as an Entry, so the check
  // must also run for a name nested in a larger value.
  std::string enc = Marshal::to_string(std::pair<std::string, int>("..", 1));
  expectFailure<Marshal::Error>([&] { Marshal::from_string<Entry>(enc); },
                                "input_value: bad file name");
  std::vector<Name::t> l = {Name::fromString("a"), Name::fromString("b")};
  auto back = Marshal::from_string<std::vector<Name::t>>(Marshal::to_string(l));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(Name::toString(back[1]), "b");
}

// A short name is kept in place and a long one apart: the bytes, the
// encoding, the order and the hash are the same on both sides of that
// line, through copies, moves and assignments between the two forms.
TEST(Name, NamesAroundTheInlineLengthKeepTheirBytes) {
  const std::string e = "\xC3\xA9";  // two bytes of UTF-8
  const std::vector<std::string> texts = {
      "a",
      std::string(14, 'x'),
      std::string(15, 'x'),
      std::string(16, 'x'),
      std::string(14, 'x') + e,  // a character across the line
      std::string(13, 'x') + e,  // ends right on it
      e + std::string(14, 'y'),
      std::string(255, 'z'),
      std::string(100000, 'q'),
      "\xFF\xFE not UTF-8",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    Name::t n = Name::fromString(text);
    EXPECT_EQ(Name::toString(n), text);
    EXPECT_EQ(Name::hash(n), Case::ops().hash(text));
    std::string enc = Marshal::to_string(n);
    EXPECT_EQ(enc, Marshal::to_string(text));
    EXPECT_EQ(Name::toString(Marshal::from_string<Name::t>(enc)), text);
    Name::t copy = n;
    Name::t moved = std::move(copy);
    EXPECT_EQ(Name::toString(moved), text);
    EXPECT_EQ(Name::toString(copy), "");  // a moved-from name is empty
    // Each text is assigned over each other one, by copy and then by move, so a short name
    // replaces a long one and the reverse.
    for (const std::string& other : texts) {
      Name::t x = Name::fromString(other);
      // Just the sign is compared: the order has to agree with the case operations, the size of
      // the result does not matter.
      EXPECT_EQ(Name::compare(x, n) < 0, Case::ops().compare(other, text) < 0);
      x = n;
      EXPECT_EQ(Name::toString(x), text);
      Name::t y = Name::fromString(other);
      y = std::move(x);
      EXPECT_EQ(Name::toString(y), text);
      y = y;  // NOLINT: assigned to itself on purpose
      EXPECT_EQ(Name::toString(y), text);
    }
  }
  // The empty slot a decoder fills.
  Name::t empty;
  EXPECT_EQ(Name::toString(empty), "");
  EXPECT_EQ(Name::toString(Name::t(empty)), "");
  // A list of names of both forms grows (moving its elements) intact.
  std::vector<Name::t> many;
  // Lengths run from 1 to 40 and start again, so short and long names alternate as the vector
  // reallocates. For i = 57 the name is 18 times the letter f.
  for (int i = 0; i < 1000; ++i)
    many.push_back(Name::fromString(std::string(static_cast<std::size_t>(i % 40) + 1, 'a' + i % 26)));
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(Name::toString(many[static_cast<std::size_t>(i)]),
              std::string(static_cast<std::size_t>(i % 40) + 1, 'a' + i % 26));
}

}  // namespace
