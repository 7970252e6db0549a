/*
 * Checks the four ways of comparing file names and how one of them is chosen. The tests call the
 * modes directly through kModes for comparing, hashing, normalizing and encoding checks. The last
 * two tests instead look at Case::ops(), the mode in force, after setting preferences through
 * PrefsScope, once with Case::init making the decision and once without it.
 */
#include "case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_support.h"

namespace {

using ModelSupport::PrefsScope;

// The index is the mode's number, 0 to 3. The columns of the comparison table and the expected
// modes further down rely on this order.
const Case::modeOps* const kModes[] = {&Case::sensitive(), &Case::latin1Insensitive(),
                                       &Case::unicodeSensitive(), &Case::unicodeInsensitive()};

// Values of h = 19 h + byte (mod 2^32), low 30 bits, worked out apart from
// the program.
TEST(Case, HashVectors) {
  struct V {
    std::string s;
    int h;
  };
  std::string all;
  // Bytes from 128 up have to enter the hash as unsigned values, which this string and the run of
  // 0xFF check. A small case by hand: "a" gives 97, and "ab" gives 19 * 97 + 98 = 1941.
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  const V vectors[] = {
      {"", 0},
      {"a", 97},
      {"ab", 1941},
      {"hello", 14287294},
      {"abcdefghijklmnopqrstuvwxyz", 274901809},
      {"Makefile", 655975018},
      {all, 810474624},
      {std::string(40, '\xFF'), 668721840},
  };
  for (const V& v : vectors) {
    EXPECT_EQ(Case::hashBytes(v.s), v.h) << v.s.size();
    EXPECT_EQ(Case::sensitive().hash(v.s), v.h) << v.s.size();
  }
  // Same value as "hello" above: the name is lowered before it is hashed.
  EXPECT_EQ(Case::latin1Insensitive().hash("HeLLo"), 14287294);
}

TEST(Case, Latin1Lowering) {
  struct L {
    unsigned char in, out;
  };
  // Letters move up by 0x20, as 0xC9 to 0xE9. The other rows sit at the edges of the letter
  // ranges, or inside one as 0xD7 does, and must stay as they are.
  const L table[] = {
      {'A', 'a'},   {'Z', 'z'},   {'a', 'a'},   {'@', '@'},   {'[', '['},   {'0', '0'},
      {0xC0, 0xE0}, {0xC9, 0xE9}, {0xD6, 0xF6}, {0xD7, 0xD7}, {0xD8, 0xF8}, {0xDE, 0xFE},
      {0xDF, 0xDF}, {0xBF, 0xBF}, {0xE0, 0xE0}, {0xFF, 0xFF}, {0x00, 0x00},
  };
  for (const L& l : table) EXPECT_EQ(Case::latin1Lower(l.in), l.out) << int(l.in);
  EXPECT_EQ(Case::latin1Lowercase("A\xC9z\xD7"), "a\xE9z\xD7");
}

TEST(Case, Descriptions) {
  EXPECT_EQ(Case::sensitive().modeDesc(), "case sensitive");
  EXPECT_EQ(Case::latin1Insensitive().modeDesc(), "Latin-1 case insensitive");
  EXPECT_EQ(Case::unicodeSensitive().modeDesc(), "Unicode case sensitive");
  EXPECT_EQ(Case::unicodeInsensitive().modeDesc(), "Unicode case insensitive");
  EXPECT_EQ(Case::caseSensitiveModeDesc, "case sensitive");
  for (int i = 0; i < 4; i++) EXPECT_EQ(kModes[i]->mode(), i);
  // True for the Latin-1 mode alone. The Unicode insensitive mode answers false although its
  // compare ignores case, so this flag does not tell whether a mode does.
  EXPECT_TRUE(Case::latin1Insensitive().caseInsensitiveMatch());
  EXPECT_FALSE(Case::sensitive().caseInsensitiveMatch());
  EXPECT_FALSE(Case::unicodeSensitive().caseInsensitiveMatch());
  EXPECT_FALSE(Case::unicodeInsensitive().caseInsensitiveMatch());
}

// Each mode's comparison, and the hash agreeing with it.
TEST(Case, ComparisonAndHashOfEveryMode) {
  // The same letter as one code point and as a plain "e" followed by a combining accent. Only the
  // Unicode modes treat the two spellings as equal.
  const std::string eAcute = "\xC3\xA9", eAcuteDecomposed = "e\xCC\x81";
  const std::string EAcute = "\xC3\x89";
  struct C {
    std::string a, b;
    bool same[4];  // per mode
  };
  const C cases[] = {
      {"abc", "abc", {true, true, true, true}},
      {"ABC", "abc", {false, true, false, true}},
      {"\xC9t\xC9", "\xE9t\xE9", {false, true, false, true}},  // Latin-1 bytes
      {eAcute, eAcuteDecomposed, {false, false, true, true}},
      {EAcute, eAcuteDecomposed, {false, false, false, true}},
      {"a", "b", {false, false, false, false}},
  };
  for (const C& c : cases) {
    for (int m = 0; m < 4; m++) {
      SCOPED_TRACE(testing::Message() << "mode " << m << " '" << c.a << "' '" << c.b << "'");
      const Case::modeOps& ops = *kModes[m];
      EXPECT_EQ(ops.compare(c.a, c.b) == 0, c.same[m]);
      // Swapping the arguments must flip the sign and keep the size of the result, not just
      // reverse the order.
      EXPECT_EQ(ops.compare(c.a, c.b), -ops.compare(c.b, c.a));
      // Names that compare equal must share a hash, or a hash table would miss one of them.
      // Unequal names may collide, so nothing is asked of them.
      if (c.same[m]) {
        EXPECT_EQ(ops.hash(c.a), ops.hash(c.b));
      }
    }
  }
  for (int m = 0; m < 2; m++) {
    EXPECT_LT(kModes[m]->compare("abc", "abcd"), 0);
    EXPECT_GT(kModes[m]->compare("abcd", "abc"), 0);
  }
  // Hashing works on the decomposed spelling, whereas normalizeFilename on the next line returns
  // the composed one.
  EXPECT_EQ(Case::unicodeSensitive().hash(eAcute), Case::hashBytes(eAcuteDecomposed));
  EXPECT_EQ(Case::unicodeSensitive().normalizeFilename(eAcuteDecomposed), eAcute);
  EXPECT_EQ(Case::unicodeInsensitive().normalizePattern("A"), "a");
}

TEST(Case, BadEncoding) {
  const std::vector<std::string> bad = {"\xE9",          // Latin-1, not UTF-8
                                        "\xED\xA0\x80",  // a surrogate code point
                                        "\xEF\xBF\xBE",  // U+FFFE
                                        "\xC3"};
  // The byte-wise modes accept any bytes; the Unicode modes refuse each of these, down to a lead
  // byte with nothing after it.
  for (const std::string& s : bad) {
    EXPECT_FALSE(Case::sensitive().badEncoding(s));
    EXPECT_FALSE(Case::latin1Insensitive().badEncoding(s));
    EXPECT_TRUE(Case::unicodeSensitive().badEncoding(s));
    EXPECT_TRUE(Case::unicodeInsensitive().badEncoding(s));
  }
  EXPECT_FALSE(Case::unicodeInsensitive().badEncoding("\xC3\xA9"));
}

// The decision of Case::init from the user's settings and the hosts.
TEST(Case, ModeDecision) {
  struct D {
    std::vector<std::string> prefs;
    bool insensitiveBySystem, unicodeCSWanted;
    int mode;
  };
  // An explicit ignorecase outweighs the hosts. Ignoring case then gives 3, or 1 with unicode off.
  // Respecting case gives 2 if the second flag asks for Unicode and unicode is not off, else 0. So
  // "ignorecase = false" with both flags set gives 2, and 0 once "unicode = false" joins it.
  const D cases[] = {
      {{}, true, false, 3},
      {{"unicode = false"}, true, false, 1},
      {{}, false, false, 0},
      {{}, false, true, 2},
      {{"ignorecase = true"}, false, false, 3},
      {{"ignorecase = true", "unicode = false"}, false, false, 1},
      {{"ignorecase = false"}, true, true, 2},
      {{"ignorecase = false", "unicode = false"}, true, true, 0},
      {{"ignorecase = false"}, true, false, 0},
      {{"unicode = true"}, true, false, 3},
  };
  for (const D& d : cases) {
    PrefsScope p(d.prefs);
    // Each round starts from mode 0, so the previous round's decision has not leaked into this
    // one.
    EXPECT_EQ(Case::ops().mode(), 0);
    Case::init(d.insensitiveBySystem, d.unicodeCSWanted);
    EXPECT_EQ(Case::ops().mode(), d.mode)
        << testing::PrintToString(d.prefs) << d.insensitiveBySystem << d.unicodeCSWanted;
  }
  PrefsScope p({"unicode = false"});
  EXPECT_FALSE(Case::useUnicode());
}

// A server receives the decision as values of the pseudo-preferences.
TEST(Case, ModeFromReceivedValues) {
  for (int m = 0; m < 4; m++) {
    // Case::init is not called here: the preference lines alone must select the mode.
    PrefsScope p(ModelSupport::caseModeLines(m));
    EXPECT_EQ(Case::ops().mode(), m);
  }
}

}  // namespace
