// The byte layout of each shape.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "pbase/marshal.h"
#include "pbase/marshal_support.h"
#include "pbase/safelist.h"

namespace {

using namespace MarshalTest;

// The body is the same both ways because nothing repeats; turning sharing on changes just the
// object count, from 0 to 2, for the block and the string. The size of 5 words is 3 for the pair
// (a header and two fields) and 2 for the string. The list has two cells of 3 words, so 6.
TEST(MarshalFormat, ExamplePairWithAndWithoutSharing) {
  std::pair<int, std::string> v(3, "ab");
  EXPECT_EQ(tohex(Marshal::to_string(v)),
            "84 95 A6 BE 00 00 00 05 00 00 00 00 00 00 00 05 00 00 00 05 A0 43 22 61 62");
  EXPECT_EQ(tohex(Marshal::to_string(v, Sharing::On)),
            "84 95 A6 BE 00 00 00 05 00 00 00 02 00 00 00 05 00 00 00 05 A0 43 22 61 62");
  EXPECT_EQ((Marshal::from_string<std::pair<int, std::string>>(Marshal::to_string(v))), v);
  EXPECT_EQ(tohex(Marshal::to_string(std::vector<int>{1, 2})),
            "84 95 A6 BE 00 00 00 05 00 00 00 00 00 00 00 06 00 00 00 06 A0 41 A0 42 40");
  EXPECT_EQ(tohex(dataOf(Safelist::List<int>{1, 2})), "A0 41 A0 42 40");
}

TEST(MarshalFormat, IntegerCodes) {
  // Values 0 to 63 fit in the code byte itself, as 40 plus the value. Beyond that, codes 00, 01,
  // 02 and 03 are followed by a signed big-endian number of 1, 2, 4 or 8 bytes. The cases sit on
  // both sides of each limit: 127 fits one signed byte, while 128 would read back as -128 there
  // and so takes two.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "40"},
      {63, "7F"},
      {64, "00 40"},
      {-1, "00 FF"},
      {127, "00 7F"},
      {128, "01 00 80"},
      {-128, "00 80"},
      {-129, "01 FF 7F"},
      {32767, "01 7F FF"},
      {32768, "02 00 00 80 00"},
      {-32769, "02 FF FF 7F FF"},
      {INT32_MAX, "02 7F FF FF FF"},
      {std::int64_t(INT32_MAX) + 1, "03 00 00 00 00 80 00 00 00"},
      {INT64_MIN, "03 80 00 00 00 00 00 00 00"},
  };
  for (auto [v, bytes] : cases) {
    EXPECT_EQ(tohex(dataOf(v)), bytes) << v;
    EXPECT_EQ(decode<std::int64_t>(hex(bytes)), v) << v;
  }
  // Integers add nothing to the sizes.
  EXPECT_EQ(tohex(Marshal::to_string(0)),
            "84 95 A6 BE 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 40");
  // Wider codes than needed still read.
  EXPECT_EQ(decode<int>(hex("02 00 00 00 05")), 5);
  EXPECT_EQ(decode<int>(hex("03 FF FF FF FF FF FF FF FE")), -2);
  // A char travels as an integer: 7A is 122, past the 63 of the short form, so it needs the 00
  // code.
  EXPECT_EQ(decode<char>(hex("00 7A")), 'z');
  EXPECT_EQ(tohex(dataOf(true)), "41");
  EXPECT_EQ(tohex(dataOf(Color::Blue)), "42");
  // A value wider than the target type.
  expectFailure<Marshal::Error>([] { decode<int>(hex("03 00 00 00 01 00 00 00 00")); },
                                "input_value: integer too large");
  // The byte is signed, so 00 FF is -1, not 255, and an unsigned target has no place for it.
  expectFailure<Marshal::Error>([] { decode<std::uint8_t>(hex("00 FF")); },
                                "input_value: integer too large");
  // Here 2 would fit the storage but is no bool, and below 3 is one past the last Color. These
  // fail as ill-formed, not as too large.
  expectFailure<Marshal::Error>([] { decode<bool>(hex("42")); }, kIll);
  expectFailure<Marshal::Error>([] { decode<Color>(hex("43")); }, kIll);
}

// Lengths up to 31 are added to 20 in the code byte; 09 carries a one-byte length, up to 255, and
// 0A a four-byte one. In memory a string takes a header word plus its bytes padded by at least
// one: 1 + (n + 4) / 4 words of 32 bits, 1 + (n + 8) / 8 of 64. For 32 bytes that is 1 + 9 = 10
// and 1 + 5 = 6.
TEST(MarshalFormat, StringBoundariesAndSizes) {
  struct Case {
    std::size_t n;
    const char* prefix;
    std::uint32_t w32, w64;
  } cases[] = {
      {0, "20", 2, 2},
      {7, "27", 3, 1 + 15 / 8},
      {31, "3F", 1 + 35 / 4, 1 + 39 / 8},
      {32, "09 20", 10, 6},
      {255, "09 FF", 1 + 259 / 4, 1 + 263 / 8},
      {256, "0A 00 00 01 00", 1 + 260 / 4, 1 + 264 / 8},
  };
  for (const Case& c : cases) {
    std::string s(c.n, 'q');
    std::string enc = Marshal::to_string(s);
    std::string h = hex(c.prefix);
    EXPECT_EQ(enc.substr(20, h.size()), h) << c.n;
    EXPECT_EQ(enc.size(), 20 + h.size() + c.n);
    Marshal::Header hd = Marshal::parseHeader(reinterpret_cast<const unsigned char*>(enc.data()));
    EXPECT_EQ(hd.dataLength, h.size() + c.n);
    EXPECT_EQ(hd.size32, c.w32) << c.n;
    EXPECT_EQ(hd.size64, c.w64) << c.n;
    EXPECT_EQ(Marshal::from_string<std::string>(enc), s);
  }
  // The explicit length keeps the leading zero byte; without it the constructor would stop there
  // and the test would encode an empty string.
  std::string bin("\0\xff\n", 3);
  EXPECT_EQ(Marshal::from_string<std::string>(Marshal::to_string(bin)), bin);
}

TEST(MarshalFormat, BlockHeaders) {
  // The word after 08 is the field count shifted left by ten bits, plus the tag: 8 fields with tag
  // 0 give 8 * 1024 = 2000 hex.
  EXPECT_EQ(tohex(dataOf(Eight{1, 2, 3, 4, 5, 6, 7, 8})), "08 00 00 20 00 41 42 43 44 45 46 47 48");
  // The one-byte header is 80 plus 16 for each field plus the tag, so seven fields with tag 0 give
  // F0.
  EXPECT_EQ(tohex(dataOf(Seven{1, 2, 3, 4, 5, 6, 7})), "F0 41 42 43 44 45 46 47");
  using Big = std::variant<Alt<0>, Alt<1>, Alt<2>, Alt<3>, Alt<4>, Alt<5>, Alt<6>, Alt<7>, Alt<8>,
                           Alt<9>, Alt<10>, Alt<11>, Alt<12>, Alt<13>, Alt<14>, Alt<15>, Alt<16>>;
  // Tag 16 does not fit the four tag bits of the short header, so even a single field needs the
  // long one: 400 hex for one field plus 10 hex for the tag is 04 10.
  Big b{std::in_place_index<16>, Alt<16>{5}};
  EXPECT_EQ(tohex(dataOf(b)), "08 00 00 04 10 45");
  Big back = decode<Big>(hex("08 00 00 04 10 45"));
  ASSERT_EQ(back.index(), 16u);
  EXPECT_EQ(std::get<16>(back).x, 5);
  Big b15{std::in_place_index<15>, Alt<15>{1}};
  // Tag 15 is the last that fits the short form: 80 + 10 + 0F = 9F.
  EXPECT_EQ(tohex(dataOf(b15)), "9F 41");
  // A 64-bit block header from a 64-bit peer.
  EXPECT_EQ((decode<std::pair<int, int>>(hex("13 00 00 00 00 00 00 08 00 41 42"))),
            (std::pair<int, int>(1, 2)));
  // Colour bits of the header word are ignored.
  EXPECT_EQ((decode<std::pair<int, int>>(hex("08 00 00 0B 00 41 42"))),
            (std::pair<int, int>(1, 2)));
  // Record sizes: 1 + fields in both.
  Marshal::Header h = Marshal::parseHeader(
      reinterpret_cast<const unsigned char*>(Marshal::to_string(Eight{}).data()));
  EXPECT_EQ(h.size32, 9u);
  EXPECT_EQ(h.size64, 9u);
}

// Alternatives without fields count 0, 1 as plain integers: monostate is 40 and Empty is 41. The
// others count separately as block tags: Pt is 0, the string 1 and Color 2. A record's fields go
// straight into the variant's block, so Pt is A0 41 42, while the string and the enum become the
// one field of theirs. Reordering alternatives therefore changes the data.
TEST(MarshalFormat, VariantsNumberTheirKindsSeparately) {
  using V = std::variant<std::monostate, Pt, Empty, std::string, Color>;
  const std::pair<V, const char*> cases[] = {
      {V{std::monostate{}}, "40"},       {V{Pt{1, 2}}, "A0 41 42"},  {V{Empty{}}, "41"},
      {V{std::string("x")}, "91 21 78"}, {V{Color::Green}, "92 41"},
  };
  for (const auto& [v, bytes] : cases) {
    EXPECT_EQ(tohex(dataOf(v)), bytes);
    EXPECT_EQ(decode<V>(hex(bytes)).index(), v.index()) << bytes;
  }
  EXPECT_EQ(std::get<Pt>(decode<V>(hex("A0 41 42"))), (Pt{1, 2}));
  expectFailure<Marshal::Error>([] { decode<V>(hex("42")); },
                                kIll);  // no third constant alternative
  expectFailure<Marshal::Error>([] { decode<V>(hex("93 41")); },
                                kIll);  // no fourth alternative with arguments
  // B0 is tag 0 with three fields, but Pt has two; the tag alone is not enough to accept a block.
  expectFailure<Marshal::Error>([] { decode<V>(hex("B0 41 42 43")); }, kIll);  // wrong field count
}

// An absent option, an empty list and the unit value share the byte 40, so the target type decides
// what it means. A present option is a block with one field, tag 0.
TEST(MarshalFormat, OptionsTuplesAndUnit) {
  EXPECT_EQ(tohex(dataOf(std::optional<int>())), "40");
  EXPECT_EQ(tohex(dataOf(std::optional<int>(5))), "90 45");
  EXPECT_EQ(decode<std::optional<int>>(hex("90 45")), std::optional<int>(5));
  EXPECT_EQ(decode<std::optional<int>>(hex("40")), std::nullopt);
  EXPECT_EQ(tohex(dataOf(std::tuple<int, bool, std::monostate>(1, true, {}))), "B0 41 41 40");
  EXPECT_EQ(tohex(dataOf(std::vector<int>())), "40");
}

// Codes 0C and 0E hold little-endian doubles, 0B, 0D and 0F big-endian ones; both orders must
// decode to the same value. A double is a header plus 8 bytes: 3 words of 32 bits or 2 of 64. Two
// doubles share one header, giving 5 and 3.
TEST(MarshalFormat, FloatsBothByteOrders) {
  std::string enc = Marshal::to_string(1.5);
  EXPECT_EQ(tohex(enc.substr(20)), "0C 00 00 00 00 00 00 F8 3F");
  Marshal::Header h = Marshal::parseHeader(reinterpret_cast<const unsigned char*>(enc.data()));
  EXPECT_EQ(h.size32, 3u);
  EXPECT_EQ(h.size64, 2u);
  EXPECT_EQ(decode<double>(hex("0B 3F F8 00 00 00 00 00 00")), 1.5);
  EXPECT_EQ(decode<double>(hex("0C 00 00 00 00 00 00 F8 3F")), 1.5);

  Marshal::FloatArray fa{{1.5, -2.0}};
  enc = Marshal::to_string(fa);
  EXPECT_EQ(tohex(enc.substr(20)), "0E 02 00 00 00 00 00 00 F8 3F 00 00 00 00 00 00 00 C0");
  h = Marshal::parseHeader(reinterpret_cast<const unsigned char*>(enc.data()));
  EXPECT_EQ(h.size32, 5u);
  EXPECT_EQ(h.size64, 3u);
  EXPECT_EQ(
      decode<Marshal::FloatArray>(hex("0D 02 3F F8 00 00 00 00 00 00 C0 00 00 00 00 00 00 00")),
      fa);
  // The same array with a four-byte count where 0D has one byte.
  EXPECT_EQ(decode<Marshal::FloatArray>(
                hex("0F 00 00 00 02 3F F8 00 00 00 00 00 00 C0 00 00 00 00 00 00 00")),
            fa);
  Marshal::FloatArray big;
  // 256 is the first count too large for one byte. The count is big-endian even where the writer's
  // doubles are little-endian.
  big.values.assign(256, 0.25);
  enc = Marshal::to_string(big);
  EXPECT_EQ(tohex(enc.substr(20, 5)), "07 00 00 01 00");
  EXPECT_EQ(Marshal::from_string<Marshal::FloatArray>(enc), big);
}

// After code 12 comes an identifier ended by a zero byte, then the payload, here eight big-endian
// bytes: 1000 ends in 03 E8. The payload is 2 words of 32 bits or 1 of 64, and both sizes add 2
// more.
TEST(MarshalFormat, CustomValues) {
  EXPECT_EQ(tohex(dataOf(Marshal::Int64(1000))), "12 5F 6A 00 00 00 00 00 00 00 03 E8");
  EXPECT_EQ(tohex(dataOf(Marshal::Int64(0))), "12 5F 6A 00 00 00 00 00 00 00 00 00");
  std::string enc = Marshal::to_string(Marshal::Int64(-1));
  Marshal::Header h = Marshal::parseHeader(reinterpret_cast<const unsigned char*>(enc.data()));
  EXPECT_EQ(h.size32, 4u);
  EXPECT_EQ(h.size64, 3u);
  EXPECT_EQ(Marshal::from_string<Marshal::Int64>(enc).value, -1);

  // The last two words before the elements are the kind, 6, and the length, 2. The elements are
  // four bytes each, big-endian, so -2 is FF FF FF FE.
  Marshal::Int32Array a{{1, -2}};
  enc = Marshal::to_string(a);
  EXPECT_EQ(tohex(enc.substr(20)),
            "12 5F 62 69 67 61 72 72 61 79 00 00 00 00 01 00 00 00 06 00 00 00 02 "
            "00 00 00 01 FF FF FF FE");
  h = Marshal::parseHeader(reinterpret_cast<const unsigned char*>(enc.data()));
  EXPECT_EQ(h.size32, 7u);
  EXPECT_EQ(h.size64, 7u);
  EXPECT_EQ(Marshal::from_string<Marshal::Int32Array>(enc), a);

  expectFailure<Marshal::Error>(
      [] { decode<Marshal::Int64>(hex("12 5F 6B 00 00 00 00 00 00 00 00 00")); },
      "input_value: unknown custom block identifier");
  expectFailure<Marshal::Error>(
      [] {
        // Kind 0C is not a known kind at all and has its own message, unlike kind 03 in the next
        // case.
        decode<Marshal::Int32Array>(
            hex("12 5F 62 69 67 61 72 72 61 79 00 00 00 00 01 00 00 00 0C 00 00 00 00"));
      },
      "input_value: bad bigarray kind");
  // A kind the program never writes is refused where int32s are expected.
  expectFailure<Marshal::Error>(
      [] {
        decode<Marshal::Int32Array>(
            hex("12 5F 62 69 67 61 72 72 61 79 00 00 00 00 01 00 00 00 03 00 00 00 00"));
      },
      kIll);
  // An array longer than the data cannot be backed by it.
  expectFailure<Marshal::Error>(
      [] {
        // The length claims over four billion elements with no byte behind it, and the failure is
        // the one for data cut short.
        decode<Marshal::Int32Array>(
            hex("12 5F 62 69 67 61 72 72 61 79 00 00 00 00 01 00 00 00 06 FF FF FF FF"));
      },
      kTrunc);
  // The data ends before the zero that closes the identifier, so this is a truncation and not an
  // unknown name.
  expectFailure<Marshal::Error>([] { decode<Marshal::Int64>(hex("12 5F 6A")); }, kTrunc);
}

// For "Foo" the steps are 70, then 70 * 223 + 111 = 15721, then 15721 * 223 + 111 = 3505894.
// "Regular" ends with bit 30 set, which is the sign of a 31-bit number, so it comes out negative.
// An empty name takes no step and stays 0.
TEST(MarshalFormat, OpenVariantHash) {
  // Values from the definition: h = 223 h + c mod 2^32, 31 bits, signed.
  EXPECT_EQ(Marshal::hashVariantName("A"), 65);
  EXPECT_EQ(Marshal::hashVariantName("Foo"), 3505894);
  EXPECT_EQ(Marshal::hashVariantName("Regular"), -807830980);
  EXPECT_EQ(Marshal::hashVariantName("Directory"), 840421965);
  EXPECT_EQ(Marshal::hashVariantName(""), 0);
}

}  // namespace
