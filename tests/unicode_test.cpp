// Normalization, comparison, composition and UTF-16 of names, checked against
// hand-picked cases and against the normalization test file of the Unicode
// Character Database.
#include "unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "system/system.h"
#include "test_support.h"

namespace {

// UTF-8 of code points, written independently of the module (surrogate code
// points included, as the lenient form accepts them).
std::string U(std::initializer_list<unsigned> codes) {
  std::string s;
  for (unsigned c : codes) {
    // Zero takes the one-byte branch too and is appended as a real NUL byte, so U({0x41, 0}) is
    // two bytes long.
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      // U+00C4 splits into 3 and 4, giving C3 84.
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Surrogates fall in this range and are not singled out: U+D800 becomes ED A0 80, the bytes
      // that the checks below expect strict validation to reject.
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // There is no upper bound here. U+10FFFF gives F4 8F BF BF; the tests that need bytes beyond
      // it spell them out with B.
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

// For code lists built at run time. The braces in U({c}) select the initializer_list overload, so
// this does not call itself.
std::string U(const std::vector<unsigned>& codes) {
  std::string s;
  for (unsigned c : codes) s += U({c});
  return s;
}

// Raw bytes, for text that is not valid UTF-8. The list holds int so that values such as 0xC4 can
// be written without a narrowing error where char is signed.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

std::string hex(const std::string& s) {
  std::string out;
  // Two digits, a space and the terminating NUL fill the four bytes exactly.
  char buf[4];
  // Reading as unsigned char keeps 0xC4 from being sign-extended, which would print more than two
  // digits and be cut off by the buffer.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// One row of the mapping table. The function is stored with the row, so that normalize, decompose
// and compose share one loop; what labels the row in a failure.
struct Case {
  const char* what;
  std::function<std::string(const std::string&)> f;
  std::string in, out;
};

TEST(Unicode, MappingEdgeCases) {
  auto N = [](const std::string& s) { return Unicode::normalize(s); };
  auto D = [](const std::string& s) { return Unicode::decompose(s); };
  auto C = [](const std::string& s) { return Unicode::compose(s); };
  // One malformed sequence changes the treatment of the whole text: C4 62 is not UTF-8, so
  // normalize folds it byte by byte to E4 62 instead of decomposing it. Hangul is arithmetic:
  // U+D7A3 is syllable 11171 from U+AC00, and 11171 = 18 * 588 + 20 * 28 + 27, which gives U+1112,
  // U+1175 and U+11C2. Marks sort by combining class and keep their order within a class: 302,
  // 315, 316, 301 have classes 230, 232, 220, 230 and come out as 316, 302, 301, 315.
  const std::vector<Case> cases = {
      {"fold and decompose", N, U({0xC4, 0x62}), U({0x61, 0x308, 0x62})},
      {"Greek capitals and sigma", N, U({0x3A3, 0x391, 0x3A3}), U({0x3C3, 0x3B1, 0x3C3})},
      {"final sigma", N, U({0x3C2}), U({0x3C3})},
      {"sharp s stays", N, U({0xDF}), U({0xDF})},
      {"angstrom sign untouched", N, U({0x212B}), U({0x212B})},
      {"kelvin, micro, long s stay", N, U({0x212A, 0xB5, 0x17F}), U({0x212A, 0xB5, 0x17F})},
      {"joiner dropped", N, U({0x41, 0x200D, 0x42}), U({0x61, 0x62})},
      {"every ignorable dropped", N, U({0x200C, 0x200F, 0x202A, 0x202E, 0x206A, 0x206F, 0xFEFF}),
       ""},
      {"dotted capital I", N, U({0x130}), U({0x69, 0x307})},
      {"long s with dot", N, U({0x1E9B}), U({0x17F, 0x307})},
      {"later lowercase mappings ignored", N,
       U({0x1A6, 0x1F6, 0x220, 0x3F4, 0x1E9E, 0x2C00, 0xA640}),
       U({0x1A6, 0x1F6, 0x220, 0x3F4, 0x1E9E, 0x2C00, 0xA640})},
      {"Georgian", N, U({0x10A0, 0x10C5}), U({0x10D0, 0x10F5})},
      {"Roman numeral, circled, fullwidth", N, U({0x2160, 0x24B6, 0xFF21}),
       U({0x2170, 0x24D0, 0xFF41})},
      {"Cyrillic short i", N, U({0x419}), U({0x438, 0x306})},
      {"Hangul LV", N, U({0xAC00}), U({0x1100, 0x1161})},
      {"Hangul LVT", N, U({0xD7A3}), U({0x1112, 0x1175, 0x11C2})},
      {"after the syllables", N, U({0xD7A4, 0xD7B0, 0xD7BF}), U({0xD7A4, 0xD7B0, 0xD7BF})},
      {"four-byte copied", N, U({0x1D15E, 0x10400}), U({0x1D15E, 0x10400})},
      {"private use for forbidden ASCII", N, U({0xF001, 0xF01F, 0xF020, 0xF029}),
       U({0x01, 0x1F, 0x22, 0x2E})},
      {"Latin-1 fallback", N, B({0xC4, 0x62}), B({0xE4, 0x62})},
      {"Latin-1 fallback range", N, B({0x41, 0xC0, 0xD6, 0xD7, 0xD8, 0xDE, 0xDF, 0xFF}),
       B({0x61, 0xE0, 0xF6, 0xD7, 0xF8, 0xFE, 0xDF, 0xFF})},
      {"cut-off sequence", N, B({0x41, 0xE2, 0x82}), B({0x61, 0xE2, 0x82})},
      {"overlong three bytes", N, B({0x41, 0xE0, 0x80, 0x80}), B({0x61, 0xE0, 0x80, 0x80})},
      {"beyond U+10FFFF", N, B({0x41, 0xF4, 0x90, 0x80, 0x80}), B({0x61, 0xF4, 0x90, 0x80, 0x80})},
      {"lead F8", N, B({0x41, 0xF8, 0x90, 0x80, 0x80}), B({0x61, 0xF8, 0x90, 0x80, 0x80})},
      {"lenient form keeps NUL and surrogates", N, U({0x41, 0, 0xD800, 0xFFFF}),
       U({0x61, 0, 0xD800, 0xFFFF})},
      {"case kept", D, U({0xC4, 0x42}), U({0x41, 0x308, 0x42})},
      {"recursive", D, U({0x1E69}), U({0x73, 0x323, 0x307})},
      {"untouched ranges", D, U({0x2000, 0x2126, 0x2260, 0x2FFF, 0xF900, 0xFAFF}),
       U({0x2000, 0x2126, 0x2260, 0x2FFF, 0xF900, 0xFAFF})},
      {"later decompositions ignored", D, U({0x2ADC, 0x1B06}), U({0x2ADC, 0x1B06})},
      {"ASCII copied", D, "AbC", "AbC"},
      {"malformed returned", D, B({0xC4, 0x62}), B({0xC4, 0x62})},
      {"reorder", D, U({0x61, 0x301, 0x316}), U({0x61, 0x316, 0x301})},
      {"ordered stays", D, U({0x61, 0x316, 0x301}), U({0x61, 0x316, 0x301})},
      {"reorder stable for equal classes", D, U({0x61, 0x301, 0x300, 0x316}),
       U({0x61, 0x316, 0x301, 0x300})},
      {"reorder past a run only", D, U({0x61, 0x302, 0x315, 0x316, 0x301}),
       U({0x61, 0x316, 0x302, 0x301, 0x315})},
      {"reorder stops at a starter", D, U({0x301, 0x62, 0x316}), U({0x301, 0x62, 0x316})},
      {"reorder stops at a four-byte character", D, U({0x301, 0x10400, 0x316}),
       U({0x301, 0x10400, 0x316})},
      {"reorder after decomposition", N, U({0xC0, 0x316}), U({0x61, 0x316, 0x300})},
      {"compose: leading mark", C, U({0x301, 0x65, 0x301}), U({0x301, 0x65, 0x301})},
      {"compose: second mark stays", C, U({0x65, 0x301, 0x301}), U({0xE9, 0x301})},
      {"compose: Hangul LVT", C, U({0x1100, 0x1161, 0x11A8}), U({0xAC01})},
      {"compose: LVT syllable takes no T", C, U({0xAC01, 0x11A8}), U({0xAC01, 0x11A8})},
      {"compose: chained", C, U({0x65, 0x323, 0x302}), U({0x1EC7})},
      {"compose: never skips", C, U({0x65, 0x302, 0x323}), U({0xEA, 0x323})},
      {"compose: no decomposition first", C, U({0x212B}), U({0x212B})},
      {"compose: A ring", C, U({0x41, 0x30A}), U({0xC5})},
      {"compose: untouched range composes", C, U({0x3D, 0x338}), U({0x2260})},
      {"compose: excluded composite", C, U({0x915, 0x93C}), U({0x915, 0x93C})},
      {"compose: malformed", C, B({0x65, 0xCC}), B({0x65, 0xCC})},
      {"compose: ASCII", C, "plain.txt", "plain.txt"},
      {"compose: after a four-byte character", C, U({0x10400, 0x301}), U({0x10400, 0x301})},
  };
  // Both sides are compared as hex, so a failure shows the bytes of marks and joiners that would
  // be invisible or malformed as text.
  for (const auto& c : cases)
    EXPECT_EQ(hex(c.f(c.in)), hex(c.out)) << c.what << ": input " << hex(c.in);
}

TEST(Unicode, ComparisonEdgeCases) {
  struct Cmp {
    bool insensitive;
    std::string a, b;
    // The exact result, not just its sign: the comparisons must return -1, 0 or 1, and later tests
    // negate the value on that basis.
    int want;
  };
  // '_' is 0x5F, between 'A' (0x41) and 'a' (0x61), so it sorts before "A" when case is folded and
  // after it when case counts. U+00C4 against U+00E4 is -1 in the sensitive form because their
  // decompositions start with 'A' and 'a'.
  const std::vector<Cmp> cases = {
      {true, "ABC", "abc", 0},
      {true, "ab", "abc", -1},
      {true, "abc", "ab", 1},
      {true, "abd", "ABC", 1},
      {true, "", "", 0},
      {true, U({0xC4}), U({0x61, 0x308}), 0},
      {true, U({0xC4}), U({0xE4}), 0},
      {true, U({0x61}), U({0x61, 0x301}), -1},
      {true, "x" + U({0x3A3}), "X" + U({0x3C2}), 0},
      {true, B({0xC4}), B({0xE4}), 0},  // both Latin-1
      {true, "_", "A", -1},             // by folded values: '_' < 'a'
      {false, "_", "A", 1},
      {false, U({0xC4}), U({0xE4}), -1},
      {false, U({0xC4}), U({0x41, 0x308}), 0},
      {false, "ABC", "abc", -1},
      {false, "ab", "abc", -1},
      {false, U({0x61, 0x301, 0x316}), U({0x61, 0x316, 0x301}), 0},
  };
  for (const auto& c : cases) {
    int got = c.insensitive ? Unicode::case_insensitive_compare(c.a, c.b)
                            : Unicode::case_sensitive_compare(c.a, c.b);
    EXPECT_EQ(got, c.want) << (c.insensitive ? "insensitive " : "sensitive ") << hex(c.a) << "vs "
                           << hex(c.b);
  }
}

// Names kept in ordered maps keyed by the comparison need a strict weak
// order. A name whose rest folds away entirely ("a" + zero width joiner) has
// the key of its ASCII prefix; the fast path must not order it after that
// prefix while a name that reaches the slow path finds them equal.
TEST(Unicode, CaseInsensitiveCompareIsAStrictWeakOrder) {
  // All three have the key "a", but they leave ASCII at different places: x not at all, y after
  // its first byte, z at once. If x sorted before y while both equalled z, equality would not be
  // transitive and a map could hold one name twice.
  const std::string x = "a", y = U({0x61, 0x200D}), z = U({0x200D, 0x61});
  EXPECT_EQ(Unicode::case_insensitive_compare(x, z), 0);
  EXPECT_EQ(Unicode::case_insensitive_compare(y, z), 0);
  EXPECT_EQ(Unicode::case_insensitive_compare(x, y), 0);

  // Several rows share a key on purpose. U+0061 U+0301, U+00E1, U+00C1 and the form with a
  // trailing U+200C all fold to 'a' plus U+0301; U+200F alone folds to the empty key; the two
  // Latin-1 rows both fold to 61 E1. A list of distinct keys would leave the equality checks
  // nearly idle.
  const std::vector<std::string> names = {
      "",
      "a",
      "A",
      "ab",
      "aB",
      "b",
      U({0x61, 0x200D}),
      U({0x200D, 0x61}),
      U({0x41, 0xFEFF, 0x42}),
      U({0x61, 0x301}),
      U({0xE1}),
      U({0xC1}),
      U({0x61, 0x301, 0x200C}),
      U({0xDF}),
      "ss",
      B({0x61, 0xC1}),  // Latin-1
      B({0x61, 0xE1}),
      U({0x61, 0x10400}),
      U({0x3A3}),
      U({0x3C2}),
      U({0x200F}),
  };
  auto cmp = [](const std::string& a, const std::string& b) {
    return Unicode::case_insensitive_compare(a, b);
  };
  for (const auto& a : names) {
    EXPECT_EQ(cmp(a, a), 0) << hex(a);
    for (const auto& b : names) {
      // The order is the order of the keys, so hashing the key agrees.
      std::string ka = Unicode::normalize(a), kb = Unicode::normalize(b);
      // std::string compares its characters as unsigned bytes, so this is plain byte order even
      // where char is signed.
      int keys = ka < kb ? -1 : ka > kb ? 1 : 0;
      EXPECT_EQ(cmp(a, b), keys) << hex(a) << "vs " << hex(b);
      // Swapping the arguments must mirror the result, which an ordered container relies on when
      // it tests a pair both ways.
      EXPECT_EQ(cmp(a, b), -cmp(b, a)) << hex(a) << "vs " << hex(b);
      // Transitivity needs triples: 21 names give 9261 combinations, for equality and for
      // less-than separately.
      for (const auto& c : names) {
        if (cmp(a, b) == 0 && cmp(b, c) == 0) {
          EXPECT_EQ(cmp(a, c), 0) << hex(a) << "vs " << hex(c);
        }
        if (cmp(a, b) < 0 && cmp(b, c) < 0) {
          EXPECT_LT(cmp(a, c), 0) << hex(a) << "vs " << hex(c);
        }
      }
    }
  }
  std::map<std::string, int, std::function<bool(const std::string&, const std::string&)>> m(
      [](const std::string& a, const std::string& b) {
        return Unicode::case_insensitive_compare(a, b) < 0;
      });
  // The first name creates the entry and the other two must find it, leaving one entry with a
  // count of 3.
  for (const auto& n : {x, y, z}) m[n]++;
  EXPECT_EQ(m.size(), 1u);
}

TEST(Unicode, CaseSensitiveCompareIsAStrictWeakOrder) {
  // Equal keys here come from composition and mark order: U+00E1 matches 'a' plus U+0301, and the
  // two orders of U+0301 and U+0316 after 'A' match each other. "a" and "A" must stay apart.
  const std::vector<std::string> names = {"",
                                          "a",
                                          "A",
                                          "ab",
                                          U({0x61, 0x200D}),
                                          U({0x200D, 0x61}),
                                          U({0x61, 0x301}),
                                          U({0xE1}),
                                          U({0xC1}),
                                          B({0x61, 0xE1}),
                                          U({0x61, 0x10400}),
                                          U({0x41, 0x301, 0x316}),
                                          U({0x41, 0x316, 0x301})};
  auto cmp = [](const std::string& a, const std::string& b) {
    return Unicode::case_sensitive_compare(a, b);
  };
  for (const auto& a : names)
    for (const auto& b : names) {
      // Agreement with the byte order of the decomposed keys on each pair is enough. An order read
      // off string keys is transitive by itself, so no loop over triples is needed.
      std::string ka = Unicode::decompose(a), kb = Unicode::decompose(b);
      EXPECT_EQ(cmp(a, b), ka < kb ? -1 : ka > kb ? 1 : 0) << hex(a) << "vs " << hex(b);
    }
}

TEST(Unicode, Utf16EdgeCases) {
  // Output is little-endian and ends with a zero unit, which the empty text gets as well.
  EXPECT_EQ(hex(Unicode::to_utf_16("a")), hex(B({0x61, 0, 0, 0})));
  EXPECT_EQ(hex(Unicode::to_utf_16("")), hex(B({0, 0})));
  // 0x1F600 - 0x10000 is 0xF600; its upper bits give 0xD800 + 0x3D and its low ten bits 0xDC00 +
  // 0x200, so the units are D83D DE00.
  EXPECT_EQ(hex(Unicode::to_utf_16(U({0x1F600}))), hex(B({0x3D, 0xD8, 0x00, 0xDE, 0, 0})));
  // A lone surrogate is converted, not refused: the lenient form lets such names survive the trip
  // to UTF-16 and back.
  EXPECT_EQ(hex(Unicode::to_utf_16(U({0xDC00}))), hex(B({0x00, 0xDC, 0, 0})));
  EXPECT_EQ(hex(Unicode::to_utf_16(U({0x10FFFF}))), hex(B({0xFF, 0xDB, 0xFF, 0xDF, 0, 0})));
  // Stray continuation bytes, cut-off sequences, overlong forms and values past U+10FFFF. E0 9F
  // BF, for example, would decode to U+07FF, which fits in two bytes. Unlike normalize, the
  // conversion has no Latin-1 fallback and throws.
  for (const std::string& bad :
       {B({0xC0, 0x80}), B({0x80}), B({0xC3}), B({0x61, 0xE2, 0x82}), B({0xE0, 0x9F, 0xBF}),
        B({0xF0, 0x8F, 0xBF, 0xBF}), B({0xF4, 0x90, 0x80, 0x80}), B({0xF5, 0x80, 0x80, 0x80}),
        B({0xFF}), B({0xC3, 0x41})})
    EXPECT_THROW(Unicode::to_utf_16(bad), Unicode::Invalid) << hex(bad);

  // Reading stops at the first zero unit, so the 'b' behind it is ignored. The next case shows
  // that the terminator may also be missing.
  EXPECT_EQ(Unicode::from_utf_16(B({0x61, 0, 0, 0, 0x62, 0})), "a");
  EXPECT_EQ(Unicode::from_utf_16(B({0x61, 0, 0x62, 0})), "ab");
  EXPECT_EQ(Unicode::from_utf_16(""), "");
  // Half a unit before any terminator is an error, and it stays one when the half follows a high
  // surrogate that is waiting for its partner.
  EXPECT_THROW(Unicode::from_utf_16(B({0x61, 0, 0x62})), Unicode::Invalid);
  EXPECT_THROW(Unicode::from_utf_16(B({0x3D})), Unicode::Invalid);
  EXPECT_THROW(Unicode::from_utf_16(B({0x3D, 0xD8, 0x00})), Unicode::Invalid);
  EXPECT_EQ(Unicode::from_utf_16(B({0x61, 0, 0, 0, 0x62})), "a");  // ends before the odd byte
  // A lone surrogate comes back as its three-byte form: U+DC00 is ED B0 80, which to_utf_16
  // accepts again.
  EXPECT_EQ(hex(Unicode::from_utf_16(B({0x00, 0xDC}))), hex(B({0xED, 0xB0, 0x80})));
  EXPECT_EQ(hex(Unicode::from_utf_16(B({0x3D, 0xD8}))), hex(U({0xD83D})));
  // A high surrogate followed by something other than a low one stands alone, and the following
  // unit must still be decoded by itself. Low before high is no pair either, as the next case
  // shows.
  EXPECT_EQ(hex(Unicode::from_utf_16(B({0x3D, 0xD8, 0x41, 0}))), hex(U({0xD83D, 0x41})));
  EXPECT_EQ(hex(Unicode::from_utf_16(B({0x00, 0xDC, 0x3D, 0xD8}))), hex(U({0xDC00, 0xD83D})));
  EXPECT_EQ(hex(Unicode::from_utf_16(B({0x3D, 0xD8, 0x00, 0xDE}))), hex(U({0x1F600})));
  // Surrogates written as two three-byte sequences meet again as one pair.
  EXPECT_EQ(hex(Unicode::from_utf_16(Unicode::to_utf_16(U({0xD83D, 0xDE00})))), hex(U({0x1F600})));
}

TEST(Unicode, Utf16RoundTripsOnEveryBmpScalarAndASampleBeyond) {
  std::vector<unsigned> codes;
  // Zero is left out because from_utf_16 would stop there. Surrogates are left out because U+DBFF
  // and U+DC00 would be neighbours in this list and come back merged into one character.
  for (unsigned c = 1; c < 0x10000; c++)
    if (c < 0xD800 || c > 0xDFFF) codes.push_back(c);
  // The step is one less than 0x400, so the low ten bits fall by one each time while the upper
  // ones climb. The 1026 samples thereby reach each high and each low surrogate, and end exactly
  // on U+10FFFF.
  for (unsigned c = 0x10000; c <= 0x10FFFF; c += 0x3FF) codes.push_back(c);
  // U+103FF and U+10400 sit on either side of the first change of high surrogate, from D800 to
  // D801.
  for (unsigned c : {0x103FFu, 0x10400u, 0x1F600u, 0xFFFFFu, 0x10FFFEu, 0x10FFFFu})
    codes.push_back(c);
  std::string text = U(codes);
  std::string w = Unicode::to_utf_16(text);
  // Independent check of the units: BMP scalars are their own unit, the
  // others a surrogate pair.
  std::size_t at = 0;
  // Joins two bytes, low one first; i is a byte offset, not a unit index. The casts stop bytes
  // from 0x80 up from turning negative before they are combined.
  auto unit = [&](std::size_t i) {
    return static_cast<unsigned char>(w[i]) | (static_cast<unsigned char>(w[i + 1]) << 8);
  };
  for (unsigned c : codes) {
    // A mismatch here or below ends the test at once, since after one wrong length the remaining
    // offsets would be meaningless.
    ASSERT_LT(at + 1, w.size());
    if (c < 0x10000) {
      ASSERT_EQ(unit(at), c);
      at += 2;
    } else {
      // For U+10400 the offset is 0x400, which gives D801 and then DC00.
      ASSERT_EQ(unit(at), 0xD800 + ((c - 0x10000) >> 10)) << std::hex << c;
      ASSERT_EQ(unit(at + 2), 0xDC00 + ((c - 0x10000) & 0x3FF)) << std::hex << c;
      at += 4;
    }
  }
  // The two bytes left over are the terminator, checked next; after that the text must decode the
  // same with and without it.
  EXPECT_EQ(w.size(), at + 2);
  EXPECT_EQ(unit(at), 0u);
  EXPECT_EQ(Unicode::from_utf_16(w), text);
  EXPECT_EQ(Unicode::from_utf_16(w.substr(0, w.size() - 2)), text);
}

TEST(Unicode, CheckUtf8) {
  struct C {
    std::string s;
    bool ok;
  };
  // This check is stricter than to_utf_16: it also refuses NUL, surrogates (ED A0 80 to ED BF BF),
  // U+FFFE and U+FFFF. It does not refuse noncharacters in general, as U+FDD0 passes. The long
  // accepted row holds values at the edges of the encoding lengths and around the surrogate gap.
  const std::vector<C> cases = {
      {"", true},
      {"abc", true},
      {U({0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0x10000, 0x10FFFF}), true},
      {U({0xFDD0}), true},
      {B({0x61, 0x00}), false},
      {B({0xED, 0xA0, 0x80}), false},
      {B({0xED, 0xBF, 0xBF}), false},
      {B({0xEF, 0xBF, 0xBF}), false},
      {B({0xEF, 0xBF, 0xBE}), false},
      {B({0xC0, 0x80}), false},
      {B({0xC1, 0xBF}), false},
      {B({0xE0, 0x9F, 0xBF}), false},
      {B({0xF0, 0x8F, 0xBF, 0xBF}), false},
      {B({0xF4, 0x90, 0x80, 0x80}), false},
      {B({0xF8, 0x88, 0x80, 0x80}), false},
      {B({0x80}), false},
      {B({0xE2, 0x82}), false},
      {B({0xC3, 0xA9, 0xC3}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Unicode::check_utf_8(c.s), c.ok) << hex(c.s);
}

TEST(Unicode, Protect) {
  // Text that decodes is kept, U+FFFE and U+FFFF included. Otherwise the whole text is taken as
  // Latin-1 and each byte becomes a character of its own: in the first row the lone E9 becomes C3
  // A9 and the NUL becomes a space. E2 82 41 is not repaired in part; all three bytes are
  // re-encoded.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {B({0x41, 0x00, 0xE9}), B({0x41, 0x20, 0xC3, 0xA9})},
      {"", ""},
      {U({0xE9, 0x20AC, 0x1F600, 0xFFFE, 0xFFFF}), U({0xE9, 0x20AC, 0x1F600, 0xFFFE, 0xFFFF})},
      {B({0xC0, 0x80}), U({0xC0, 0x80})},
      {B({0xED, 0xA0, 0x80}), U({0xED, 0xA0, 0x80})},  // surrogate: three Latin-1 bytes
      {B({0xF4, 0x90, 0x80, 0x80}), U({0xF4, 0x90, 0x80, 0x80})},
      {B({0xE2, 0x82, 0x41}), U({0xE2, 0x82, 0x41})},
      {B({0xFF}), U({0xFF})},
  };
  for (const auto& [in, out] : cases) {
    std::string got = Unicode::protect(in);
    EXPECT_EQ(hex(got), hex(out)) << hex(in);
    // The result may fail the strict check just for what protect leaves in text that decodes: NUL,
    // U+FFFE (EF BF BE) or U+FFFF (EF BF BF).
    EXPECT_TRUE(Unicode::check_utf_8(got) || got.find('\0') != std::string::npos ||
                got.find("\xEF\xBF\xBE") != std::string::npos ||
                got.find("\xEF\xBF\xBF") != std::string::npos)
        << hex(in);
  }
}

// A long run of marks in every order of classes comes out stably sorted by
// class, and a starter inside the text still bounds the runs.
TEST(Unicode, ReorderingOfLongRunsOfMarks) {
  // Marks of known classes: 1, 10, 202, 216, 220, 230, 240.
  const std::vector<std::pair<unsigned, int>> marks = {
      {0x334, 1},   {0x5B0, 10},  {0x327, 202}, {0x31B, 216}, {0x316, 220},
      {0x301, 230}, {0x300, 230}, {0x345, 240}, {0x317, 220}, {0x5B1, 11}};
  // A fixed seed repeats the same runs, so a failing round can be reproduced.
  std::uint32_t seed = 12345;
  // The comma operator updates seed first and then yields bits 16 to 30, a value from 0 to 32767.
  // The low bits of such a generator repeat with short periods and would make poor choices for the
  // small remainders taken below.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int round = 0; round < 20; round++) {
    std::vector<std::pair<unsigned, int>> run1, run2;
    // With 300 draws from ten marks each one recurs many times. U+0301 and U+0300 share class 230,
    // and U+0316 and U+0317 share 220, so an unstable sort would show.
    for (int k = 0; k < 300; k++) run1.push_back(marks[next() % marks.size()]);
    for (int k = 0; k < 50; k++) run2.push_back(marks[next() % marks.size()]);
    std::vector<unsigned> in = {0x61}, want = {0x61};
    // The run is taken by value: sorting happens on a copy, and the same run can be added both
    // unsorted and sorted.
    auto add = [](std::vector<unsigned>& v, std::vector<std::pair<unsigned, int>> run, bool sort) {
      if (sort)
        std::stable_sort(run.begin(), run.end(),
                         [](const auto& x, const auto& y) { return x.second < y.second; });
      for (const auto& m : run) v.push_back(m.first);
    };
    add(in, run1, false);
    add(want, run1, true);
    // A four-byte character acts as a starter. The second run has to be sorted on its own, with no
    // low-class mark moving in front of it.
    in.push_back(0x10400);
    want.push_back(0x10400);
    add(in, run2, false);
    add(want, run2, true);
    EXPECT_EQ(hex(Unicode::decompose(U(in))), hex(U(want))) << "round " << round;
    // Folding changes nothing here, as 'a' is already lower case and U+10400 is copied, so
    // normalize must give the same text as decompose.
    EXPECT_EQ(hex(Unicode::normalize(U(in))), hex(U(want))) << "round " << round;
  }
}

// Arbitrary bytes, biased towards lead and continuation bytes at the edges of
// the ranges, through every operation: nothing reads outside the text, and
// the properties that callers rely on hold.
TEST(Unicode, ArbitraryBytes) {
  // Some bytes combine into characters that the mappings treat specially: CC 81 is U+0301 and E1
  // 84 85 a Hangul consonant. D8, DB and DC become surrogates when they land in the high byte of a
  // UTF-16 unit.
  const unsigned char pool[] = {0x00, 0x41, 0x61, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                0xC0, 0xC1, 0xC2, 0xCC, 0x81, 0xDF, 0xE0, 0xE1, 0x84, 0x85,
                                0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFF, 0xD8, 0xDC, 0xDB};
  std::uint32_t seed = 777;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  auto text = [&](std::size_t n) {
    std::string s;
    // About half the bytes come from the pool and the rest from the full range, so sequences are
    // often nearly valid without being limited to the pool.
    for (std::size_t k = 0; k < n; k++)
      s += static_cast<char>(next() % 2 ? pool[next() % sizeof pool] : next() & 0xFF);
    return s;
  };
  auto sign = [](const std::string& x, const std::string& y) { return x < y ? -1 : x > y ? 1 : 0; };
  // A separate model of the fallback that normalize uses on malformed text.
  auto latin1 = [](std::string s) {
    for (char& ch : s) {
      unsigned char b = static_cast<unsigned char>(ch);
      // 0xD7 lies between the two letter ranges and is not a letter: adding 0x20 would turn the
      // multiplication sign into the division sign. 0xDF is left alone too.
      if ((b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xDE))
        ch = static_cast<char>(b + 0x20);
    }
    return s;
  };
  for (int round = 0; round < 20000; round++) {
    const std::string xs = text(next() % 24);
    // Starting y with a prefix of x makes the comparisons run deep before they differ, or not
    // differ at all; unrelated texts would mostly part at the first byte. The + 1 allows the full
    // prefix and avoids a remainder by zero when x is empty.
    const std::string ys = xs.substr(0, next() % (xs.size() + 1)) + text(next() % 4);
    // Exactly sized copies, so that a read past the end is caught (a string
    // has its terminating NUL there).
    const std::vector<char> xb(xs.begin(), xs.end()), yb(ys.begin(), ys.end());
    // These views have no terminator behind them, and an empty vector may even give a null pointer
    // with size zero.
    const std::string_view x(xb.data(), xb.size()), y(yb.data(), yb.size());

    // Whatever the input, the protected text must convert, must not change when protected again,
    // and must equal the input if that passed the strict check.
    const std::string p = Unicode::protect(x);
    EXPECT_NO_THROW(Unicode::to_utf_16(p)) << hex(xs);
    EXPECT_EQ(Unicode::protect(p), p) << hex(xs);
    if (Unicode::check_utf_8(x)) {
      EXPECT_EQ(p, xs) << hex(xs);
    }

    // Whether to_utf_16 throws decides which rule applies below. check_utf_8 would be the wrong
    // test, because it refuses NUL and surrogates, which the mappings handle as ordinary
    // characters.
    bool wellFormed = true;
    try {
      Unicode::to_utf_16(x);
    } catch (const Unicode::Invalid&) {
      wellFormed = false;
    }
    if (!wellFormed) {
      // Malformed text gets the Latin-1 fold from normalize alone; decompose and compose must hand
      // it back byte for byte.
      EXPECT_EQ(Unicode::normalize(x), latin1(xs)) << hex(xs);
      EXPECT_EQ(Unicode::decompose(x), xs) << hex(xs);
      EXPECT_EQ(Unicode::compose(x), xs) << hex(xs);
    } else {
      EXPECT_NO_THROW(Unicode::to_utf_16(Unicode::compose(x))) << hex(xs);
    }
    // The comparison has to agree with its keys on malformed and mixed pairs as well, where one
    // side may use the fallback and the other not.
    EXPECT_EQ(Unicode::case_insensitive_compare(x, y),
              sign(Unicode::normalize(x), Unicode::normalize(y)))
        << hex(xs) << "vs " << hex(ys);
    EXPECT_EQ(Unicode::case_sensitive_compare(x, y),
              sign(Unicode::decompose(x), Unicode::decompose(y)))
        << hex(xs) << "vs " << hex(ys);

    // Any units, lone surrogates included, come back unchanged up to the
    // first zero unit.
    std::size_t units = 0;
    while (2 * units + 1 < x.size() && (x[2 * units] != 0 || x[2 * units + 1] != 0)) units++;
    // True if the loop stopped on a zero unit and not at the end of the bytes. For 61 00 00 00 62
    // it stops with units at 1, so the odd last byte lies behind the end and must not cause an
    // error.
    bool ended = 2 * units + 1 < x.size();
    if (!ended && x.size() % 2 == 1) {
      EXPECT_THROW(Unicode::from_utf_16(x), Unicode::Invalid) << hex(xs);
    } else {
      // What is expected is the units before the end plus one terminator; anything after a zero
      // unit is lost.
      EXPECT_EQ(hex(Unicode::to_utf_16(Unicode::from_utf_16(x))),
                hex(xs.substr(0, 2 * units) + std::string(2, '\0')))
          << hex(xs);
    }
  }
}

// --- The normalization test file of the Unicode Character Database ---

const char* kUcd = "/usr/share/unicode";

// Code points assigned by Unicode 3.2, from DerivedAge.txt.
std::vector<bool> assignedBy32() {
  // Indexed by code point, with one entry for each value up to 0x10FFFF.
  std::vector<bool> out(0x110000, false);
  std::ifstream in(std::string(kUcd) + "/DerivedAge.txt");
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find returns npos and substr keeps the whole line. Blank and comment lines
    // then have no semicolon and are skipped.
    line = line.substr(0, line.find('#'));
    auto semi = line.find(';');
    if (semi == std::string::npos) continue;
    std::string range = line.substr(0, semi);
    std::istringstream ver(line.substr(semi + 1));
    int major = 0, minor = 0;
    char dot;
    ver >> major >> dot >> minor;
    // Major and minor are compared as numbers: 3.0 and 3.2 are kept, 4.0 is dropped.
    if (major > 3 || (major == 3 && minor > 2)) continue;
    auto dots = range.find("..");
    unsigned a = std::stoul(range.substr(0, dots), nullptr, 16);
    // A line names either one code point or an inclusive range such as 0041..005A. stoul stops at
    // the padding behind the digits, so the field needs no trimming.
    unsigned b = dots == std::string::npos ? a : std::stoul(range.substr(dots + 2), nullptr, 16);
    for (unsigned c = a; c <= b; c++) out[c] = true;
  }
  return out;
}

// Whether the tables cover the character: BMP, assigned by 3.2, outside the
// ranges that are never decomposed and the private-use stand-ins.
bool inRepertoire(unsigned c, const std::vector<bool>& assigned) {
  // The bound is tested first because the tables leave four-byte characters as they are, whenever
  // they were assigned.
  if (c > 0xFFFF || !assigned[c]) return false;
  if ((c >= 0x2000 && c <= 0x2FFF) || (c >= 0xF900 && c <= 0xFAFF)) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  return true;
}

// Splits on white space and reads hexadecimal: "0044 0307" gives 0x44 and 0x307, and an empty
// field gives an empty list.
std::vector<unsigned> parseCodes(const std::string& field) {
  std::vector<unsigned> out;
  std::istringstream in(field);
  std::string tok;
  while (in >> tok) out.push_back(std::stoul(tok, nullptr, 16));
  return out;
}

TEST(Unicode, AgreesWithTheNormalizationTestFile) {
  PV_POSIX_ONLY("reads the test file through the POSIX shell");
  const std::string file = std::string(kUcd) + "/NormalizationTest.txt.bz2";
  if (!System::file_exists(file) || !System::file_exists(std::string(kUcd) + "/DerivedAge.txt"))
    GTEST_SKIP() << "the Unicode data files are not installed";
  std::vector<bool> assigned = assignedBy32();
  auto in = System::ops().open_process_in("bzcat " + file);
  std::set<unsigned> listed;  // the single characters the file lists in @Part1
  std::string line, part;
  int checked = 0, skipped = 0;
  // The loop has no other way out than the EndOfFile exception that inputLine throws when the
  // output is used up.
  while (true) {
    try {
      line = in->out->inputLine();
    } catch (const Failure::EndOfFile&) {
      break;
    }
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      // A part heading carries a comment after a space; cutting there leaves just "@Part1" to
      // compare with.
      part = line.substr(0, line.find(' '));
      continue;
    }
    std::vector<std::vector<unsigned>> col;
    std::size_t from = 0;
    // Each of the five fields ends in a semicolon, so the trailing comment of the line is never
    // parsed.
    for (int k = 0; k < 5; k++) {
      std::size_t semi = line.find(';', from);
      ASSERT_NE(semi, std::string::npos) << line;
      col.push_back(parseCodes(line.substr(from, semi - from)));
      from = semi + 1;
    }
    // This must come before the repertoire check. A character whose line is skipped still has a
    // decomposition in the file, and the last loop would otherwise expect it to be its own.
    if (part == "@Part1" && col[0].size() == 1) listed.insert(col[0][0]);
    bool inside = true;
    // The first three fields are the source, its composed form and its decomposed form. The two
    // compatibility forms are not used, since these mappings are canonical.
    for (int k = 0; k < 3; k++)
      for (unsigned c : col[k]) inside = inside && inRepertoire(c, assigned);
    if (!inside) {
      skipped++;
      continue;
    }
    checked++;
    const std::string source = U(col[0]), nfc = U(col[1]), nfd = U(col[2]);
    // All three spellings of one text must decompose to the same bytes, including the already
    // decomposed one.
    for (const std::string* s : {&source, &nfc, &nfd})
      EXPECT_EQ(hex(Unicode::decompose(*s)), hex(nfd)) << line;
    // The file has no case-folded column, so the key of the decomposed form serves as the
    // reference for the other two.
    std::string key = Unicode::normalize(nfd);
    EXPECT_EQ(hex(Unicode::normalize(source)), hex(key)) << line;
    EXPECT_EQ(hex(Unicode::normalize(nfc)), hex(key)) << line;
    EXPECT_EQ(Unicode::case_insensitive_compare(source, nfc), 0) << line;
    EXPECT_EQ(Unicode::case_sensitive_compare(source, nfd), 0) << line;
    // Composed text has nothing left to compose.
    EXPECT_EQ(hex(Unicode::compose(nfc)), hex(nfc)) << line;
  }
  // A failure of bzcat shows up in the exit status even if part of its output was read.
  EXPECT_EQ(System::ops().close_process_in(std::move(in)), System::ProcessStatus{});
  // Without a floor on the count, an empty or wholly skipped file would pass with nothing
  // compared.
  ASSERT_GT(checked, 10000) << "the test file was not read (skipped " << skipped << ")";
  // Characters that @Part1 does not list are their own decomposition.
  for (unsigned c = 0x80; c < 0x10000; c++) {
    // DerivedAge.txt counts surrogates as assigned, but they are not characters with a
    // decomposition to look up, so they are left out here.
    if (!inRepertoire(c, assigned) || listed.count(c) || (c >= 0xD800 && c <= 0xDFFF)) continue;
    EXPECT_EQ(hex(Unicode::decompose(U({c}))), hex(U({c}))) << std::hex << c;
  }
}

}  // namespace
