#include "pbase/marshal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>

#include "pbase/mymap.h"
#include "pbase/safelist.h"
#include "system/channel.h"
#include "test_support.h"

using TestSupport::expectFailure;
using TestSupport::expectInvalidArgument;

namespace {

using Marshal::Sharing;

std::string hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string tohex(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// The data after the header.
template <typename T>
std::string dataOf(const T& v, Sharing s = Sharing::Off) {
  return Marshal::to_string(v, s).substr(Marshal::kHeaderSize);
}

// A whole value from data bytes, with a header that claims exactly them.
std::string withHeader(std::string_view d, std::uint32_t objects = 0, std::uint32_t size64 = 1000) {
  std::string s = hex("84 95 A6 BE");
  auto be = [&](std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  be(static_cast<std::uint32_t>(d.size()));
  be(objects);
  be(size64);
  be(size64);
  s += d;
  return s;
}

template <typename T>
T decode(std::string_view d, std::uint32_t objects = 0, std::uint32_t size64 = 1000) {
  return Marshal::from_string<T>(withHeader(d, objects, size64));
}

const std::string kIll = "input_value: ill-formed message";
const std::string kTrunc = "input_value: truncated object";

// Shapes used below.
struct Pt {
  int x = 0;
  int y = 0;
  static constexpr auto marshalFields() { return std::tuple{&Pt::x, &Pt::y}; }
  bool operator==(const Pt&) const = default;
};
struct Empty {
  static constexpr auto marshalFields() { return std::tuple{}; }
  bool operator==(const Empty&) const = default;
};
struct Eight {
  int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0;
  static constexpr auto marshalFields() {
    return std::tuple{&Eight::a, &Eight::b, &Eight::c, &Eight::d,
                      &Eight::e, &Eight::f, &Eight::g, &Eight::h};
  }
};
struct Seven {
  int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0;
};
enum class Color { Red, Green, Blue };
constexpr int marshalEnumCount(Color) {
  return 3;
}

// Recursive shape, for nesting limits.
struct Tree {
  int v = 0;
  std::vector<Tree> kids;
  static constexpr auto marshalFields() { return std::tuple{&Tree::v, &Tree::kids}; }
  bool operator==(const Tree&) const = default;
};

// 17 alternatives with arguments, so the last has tag 16.
template <int N>
struct Alt {
  int x = 0;
  static constexpr auto marshalFields() { return std::tuple{&Alt::x}; }
};

}  // namespace

template <>
struct Marshal::Codec<Seven> : Marshal::RecordCodec<Seven, &Seven::a, &Seven::b, &Seven::c,
                                                    &Seven::d, &Seven::e, &Seven::f, &Seven::g> {};

namespace {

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
  EXPECT_EQ(decode<char>(hex("00 7A")), 'z');
  EXPECT_EQ(tohex(dataOf(true)), "41");
  EXPECT_EQ(tohex(dataOf(Color::Blue)), "42");
  // A value wider than the target type.
  expectFailure<Marshal::Error>([] { decode<int>(hex("03 00 00 00 01 00 00 00 00")); },
                                "input_value: integer too large");
  expectFailure<Marshal::Error>([] { decode<std::uint8_t>(hex("00 FF")); },
                                "input_value: integer too large");
  expectFailure<Marshal::Error>([] { decode<bool>(hex("42")); }, kIll);
  expectFailure<Marshal::Error>([] { decode<Color>(hex("43")); }, kIll);
}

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
  std::string bin("\0\xff\n", 3);
  EXPECT_EQ(Marshal::from_string<std::string>(Marshal::to_string(bin)), bin);
}

TEST(MarshalFormat, BlockHeaders) {
  EXPECT_EQ(tohex(dataOf(Eight{1, 2, 3, 4, 5, 6, 7, 8})), "08 00 00 20 00 41 42 43 44 45 46 47 48");
  EXPECT_EQ(tohex(dataOf(Seven{1, 2, 3, 4, 5, 6, 7})), "F0 41 42 43 44 45 46 47");
  using Big = std::variant<Alt<0>, Alt<1>, Alt<2>, Alt<3>, Alt<4>, Alt<5>, Alt<6>, Alt<7>, Alt<8>,
                           Alt<9>, Alt<10>, Alt<11>, Alt<12>, Alt<13>, Alt<14>, Alt<15>, Alt<16>>;
  Big b{std::in_place_index<16>, Alt<16>{5}};
  EXPECT_EQ(tohex(dataOf(b)), "08 00 00 04 10 45");
  Big back = decode<Big>(hex("08 00 00 04 10 45"));
  ASSERT_EQ(back.index(), 16u);
  EXPECT_EQ(std::get<16>(back).x, 5);
  Big b15{std::in_place_index<15>, Alt<15>{1}};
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
  expectFailure<Marshal::Error>([] { decode<V>(hex("B0 41 42 43")); }, kIll);  // wrong field count
}

TEST(MarshalFormat, OptionsTuplesAndUnit) {
  EXPECT_EQ(tohex(dataOf(std::optional<int>())), "40");
  EXPECT_EQ(tohex(dataOf(std::optional<int>(5))), "90 45");
  EXPECT_EQ(decode<std::optional<int>>(hex("90 45")), std::optional<int>(5));
  EXPECT_EQ(decode<std::optional<int>>(hex("40")), std::nullopt);
  EXPECT_EQ(tohex(dataOf(std::tuple<int, bool, std::monostate>(1, true, {}))), "B0 41 41 40");
  EXPECT_EQ(tohex(dataOf(std::vector<int>())), "40");
}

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
  EXPECT_EQ(decode<Marshal::FloatArray>(
                hex("0F 00 00 00 02 3F F8 00 00 00 00 00 00 C0 00 00 00 00 00 00 00")),
            fa);
  Marshal::FloatArray big;
  big.values.assign(256, 0.25);
  enc = Marshal::to_string(big);
  EXPECT_EQ(tohex(enc.substr(20, 5)), "07 00 00 01 00");
  EXPECT_EQ(Marshal::from_string<Marshal::FloatArray>(enc), big);
}

TEST(MarshalFormat, CustomValues) {
  EXPECT_EQ(tohex(dataOf(Marshal::Int64(1000))), "12 5F 6A 00 00 00 00 00 00 00 03 E8");
  EXPECT_EQ(tohex(dataOf(Marshal::Int64(0))), "12 5F 6A 00 00 00 00 00 00 00 00 00");
  std::string enc = Marshal::to_string(Marshal::Int64(-1));
  Marshal::Header h = Marshal::parseHeader(reinterpret_cast<const unsigned char*>(enc.data()));
  EXPECT_EQ(h.size32, 4u);
  EXPECT_EQ(h.size64, 3u);
  EXPECT_EQ(Marshal::from_string<Marshal::Int64>(enc).value, -1);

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
        decode<Marshal::Int32Array>(
            hex("12 5F 62 69 67 61 72 72 61 79 00 00 00 00 01 00 00 00 06 FF FF FF FF"));
      },
      kTrunc);
  expectFailure<Marshal::Error>([] { decode<Marshal::Int64>(hex("12 5F 6A")); }, kTrunc);
}

TEST(MarshalFormat, OpenVariantHash) {
  // Values from the definition: h = 223 h + c mod 2^32, 31 bits, signed.
  EXPECT_EQ(Marshal::hashVariantName("A"), 65);
  EXPECT_EQ(Marshal::hashVariantName("Foo"), 3505894);
  EXPECT_EQ(Marshal::hashVariantName("Regular"), -807830980);
  EXPECT_EQ(Marshal::hashVariantName("Directory"), 840421965);
  EXPECT_EQ(Marshal::hashVariantName(""), 0);
}

TEST(MarshalSharing, NoSharingWritesRepeatsInFull) {
  std::string s = "same";
  std::pair<std::string, std::string> v(s, s);
  std::string enc = Marshal::to_string(v);
  EXPECT_EQ(tohex(enc.substr(8, 4)), "00 00 00 00");
  EXPECT_EQ(tohex(enc.substr(20)), "A0 24 73 61 6D 65 24 73 61 6D 65");
  // With sharing every shareable node is numbered: block, two strings.
  enc = Marshal::to_string(v, Sharing::On);
  EXPECT_EQ(tohex(enc.substr(8, 4)), "00 00 00 03");
  EXPECT_EQ((Marshal::from_string<std::pair<std::string, std::string>>(enc)), v);
  // Atoms and integers are not numbered.
  enc = Marshal::to_string(std::vector<int>{1}, Sharing::On);
  EXPECT_EQ(tohex(enc.substr(8, 4)), "00 00 00 01");
}

TEST(MarshalSharing, BackReferencesResolve) {
  // (s, s) where the second is a back-reference to the string.
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(decode<P>(hex("A0 22 61 62 04 01"), 2), P("ab", "ab"));
  EXPECT_EQ(decode<P>(hex("A0 22 61 62 05 00 01"), 2), P("ab", "ab"));
  EXPECT_EQ(decode<P>(hex("A0 22 61 62 06 00 00 00 01"), 2), P("ab", "ab"));
  // A shared node is counted once in the size, as its writer counted it.
  EXPECT_EQ(decode<P>(hex("A0 22 61 62 04 01"), 2, 5), P("ab", "ab"));
  // A shared list: the second component is the same list as the first.
  using L = std::pair<std::vector<int>, std::vector<int>>;
  L l = decode<L>(hex("A0 A0 41 A0 42 40 04 02"), 3);
  EXPECT_EQ(l.first, (std::vector<int>{1, 2}));
  EXPECT_EQ(l.second, (std::vector<int>{1, 2}));
  // A shared tail: [0; 1; 2] and [3; 1; 2].
  l = decode<L>(hex("A0 A0 40 A0 41 A0 42 40 A0 43 04 03"), 5);
  EXPECT_EQ(l.first, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(l.second, (std::vector<int>{3, 1, 2}));
  // Back-references inside a shared node count from where that node was.
  using Q = std::pair<P, P>;
  Q q = decode<Q>(hex("A0 A0 22 61 62 04 01 04 02"), 3);
  EXPECT_EQ(q.first, P("ab", "ab"));
  EXPECT_EQ(q.second, P("ab", "ab"));
}

TEST(MarshalSharing, LyingBackReferencesFail) {
  using P = std::pair<std::string, std::string>;
  expectFailure<Marshal::Error>([] { decode<P>(hex("A0 22 61 62 04 00"), 2); },
                                kIll);  // distance 0
  expectFailure<Marshal::Error>([] { decode<P>(hex("A0 22 61 62 04 03"), 2); },
                                kIll);  // before the first object
  expectFailure<Marshal::Error>([] { decode<P>(hex("A0 22 61 62 04 01"), 0); },
                                kIll);  // sharing off
  expectFailure<Marshal::Error>([] { decode<P>(hex("A0 22 61 62 04 01"), 1); },
                                kIll);  // more objects than said
  expectFailure<Marshal::Error>([] { decode<P>(hex("A0 22 61 62 04"), 2); }, kTrunc);
  // A back-reference to a node of another shape.
  expectFailure<Marshal::Error>(
      [] { decode<std::pair<std::string, int>>(hex("A0 22 61 62 04 01"), 2); }, kIll);
  // A list whose tail is itself: the work is bounded, and it fails.
  expectFailure<Marshal::Error>([] { decode<std::vector<int>>(hex("A0 41 04 01"), 1); }, kIll);
  expectFailure<Marshal::Error>([] { decode<Safelist::List<int>>(hex("A0 41 04 01"), 1); }, kIll);
  // A tree whose child is its own ancestor: bounded by the work or by the
  // nesting, whichever comes first.
  EXPECT_THROW(decode<Tree>(hex("A0 41 A0 04 02 40"), 2), Marshal::Error);
}

// A writer that does share, as a peer may inside the preference dump: every
// string, pair and list cell met again becomes a back-reference (so whole
// list tails are shared), numbered and sized as such a peer does it. The
// reader must give back the full value and accept the header's size, which
// counts each shared node once.
struct SStr {
  std::string v;
};
struct ICell {
  int head;
  std::shared_ptr<const ICell> tail;
};
struct SPair {
  std::shared_ptr<const SStr> a;
  std::shared_ptr<const ICell> b;
};
struct OCell {
  std::shared_ptr<const SPair> head;
  std::shared_ptr<const OCell> tail;
};
using Flat = std::vector<std::pair<std::vector<int>, std::string>>;

class SharingWriter {
 public:
  std::string value(const OCell* l) {
    list(l, [&](const OCell& c) { pair(*c.head); });
    return withHeader(out_, count_, size64_);
  }
  int backrefs = 0;

 private:
  bool seen(const void* p) {
    auto it = num_.find(p);
    if (it == num_.end()) {
      num_[p] = count_++;
      return false;
    }
    std::uint32_t d = count_ - it->second;
    EXPECT_LT(d, 65536u);
    out_ += d < 256 ? "\x04" : "\x05";
    if (d >= 256) out_.push_back(static_cast<char>(d >> 8));
    out_.push_back(static_cast<char>(d & 0xFF));
    ++backrefs;
    return true;
  }
  template <typename C, typename F>
  void list(const C* c, F&& elem) {
    for (; c; c = c->tail.get()) {
      if (seen(c)) return;
      size64_ += 3;
      out_ += "\xA0";
      elem(*c);
    }
    out_ += "\x40";
  }
  void pair(const SPair& p) {
    if (seen(&p)) return;
    size64_ += 3;
    out_ += "\xA0";
    // The list first: a back-reference then follows a list whose tail was
    // shared.
    list(p.b.get(), [&](const ICell& c) { out_ += dataOf(c.head); });
    if (!seen(p.a.get())) {
      size64_ += 1 + static_cast<std::uint32_t>(p.a->v.size() + 8) / 8;
      out_ += dataOf(p.a->v);
    }
  }
  std::map<const void*, std::uint32_t> num_;
  std::uint32_t count_ = 0, size64_ = 0;
  std::string out_;
};

TEST(MarshalSharing, ValuesFromASharingWriter) {
  std::mt19937 rng(1221);
  const std::size_t lengths[] = {0, 1, 3, 40, 300};
  const int ints[] = {0, 5, 63, 64, -1, 200, -40000, 70000};
  int backrefs = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::shared_ptr<const SStr>> strs;
    for (unsigned i = 0, n = 1 + rng() % 4; i < n; ++i)
      strs.push_back(std::make_shared<const SStr>(
          SStr{std::string(lengths[rng() % 5], static_cast<char>('a' + i))}));
    std::vector<std::shared_ptr<const ICell>> tails{nullptr};
    for (unsigned i = 0, n = 1 + rng() % 6; i < n; ++i)
      tails.push_back(
          std::make_shared<const ICell>(ICell{ints[rng() % 8], tails[rng() % tails.size()]}));
    std::vector<std::shared_ptr<const SPair>> pairs;
    for (unsigned i = 0, n = 1 + rng() % 4; i < n; ++i)
      pairs.push_back(std::make_shared<const SPair>(
          SPair{strs[rng() % strs.size()], tails[rng() % tails.size()]}));
    std::vector<std::shared_ptr<const OCell>> outer{nullptr};
    for (unsigned i = 0, n = rng() % 9; i < n; ++i)
      outer.push_back(std::make_shared<const OCell>(
          OCell{pairs[rng() % pairs.size()], outer[rng() % outer.size()]}));

    Flat want;
    for (const OCell* c = outer.back().get(); c; c = c->tail.get()) {
      std::vector<int> is;
      for (const ICell* i = c->head->b.get(); i; i = i->tail.get()) is.push_back(i->head);
      want.emplace_back(is, c->head->a->v);
    }
    SharingWriter w;
    std::string enc = w.value(outer.back().get());
    backrefs += w.backrefs;
    SCOPED_TRACE(tohex(enc));
    EXPECT_EQ(Marshal::from_string<Flat>(enc), want);
    auto l = Marshal::from_string<Safelist::List<std::pair<Safelist::List<int>, std::string>>>(enc);
    EXPECT_EQ(dataOf(l), dataOf(want));
  }
  EXPECT_GT(backrefs, 1000);
}

TEST(MarshalLimits, HeaderClaimsAreChecked) {
  // 64-bit size smaller than the value needs.
  expectFailure<Marshal::Error>([] { decode<std::pair<int, int>>(hex("A0 41 42"), 0, 2); }, kIll);
  EXPECT_EQ((decode<std::pair<int, int>>(hex("A0 41 42"), 0, 3)), (std::pair<int, int>(1, 2)));
  // Data left over inside the data length.
  expectFailure<Marshal::Error>([] { decode<int>(hex("41 41")); }, kIll);
  // Items that run past the data length.
  expectFailure<Marshal::Error>([] { decode<std::string>(hex("25 61 62")); }, kTrunc);
  expectFailure<Marshal::Error>([] { decode<std::pair<int, int>>(hex("A0 41")); }, kTrunc);
  expectFailure<Marshal::Error>([] { decode<int>(hex("02 00 00")); }, kTrunc);
  expectFailure<Marshal::Error>([] { decode<std::string>(hex("0A FF FF FF FF 61")); }, kTrunc);
  expectFailure<Marshal::Error>([] { decode<int>(""); }, kTrunc);
  // Codes outside the table, and a block claiming more fields than bytes.
  for (const char* code : {"10", "11", "14", "15", "1F"})
    expectFailure<Marshal::Error>([&] { decode<int>(hex(code)); }, kIll);
  expectFailure<Marshal::Error>([] { decode<std::vector<int>>(hex("08 FF FF FC 00 41")); }, kTrunc);
  // Shape mismatches.
  expectFailure<Marshal::Error>([] { decode<int>(hex("21 61")); }, kIll);
  expectFailure<Marshal::Error>([] { decode<std::string>(hex("41")); }, kIll);
  expectFailure<Marshal::Error>([] { decode<std::vector<int>>(hex("A1 41 40")); }, kIll);
  expectFailure<Marshal::Error>([] { decode<std::vector<int>>(hex("41")); }, kIll);
}

TEST(MarshalEntry, FromStringAndDataSize) {
  std::string one = Marshal::to_string(std::string("first"));
  std::string two = Marshal::to_string(42);
  std::string both = one + two + "trailing";
  EXPECT_EQ(Marshal::from_string<std::string>(both, 0), "first");
  EXPECT_EQ(Marshal::data_size(both, 0), one.size() - 20);
  std::ptrdiff_t second = 20 + Marshal::data_size(both, 0);
  EXPECT_EQ(Marshal::from_string<int>(both, second), 42);

  expectInvalidArgument([&] { Marshal::from_string<int>(two, -1); }, "Marshal.from_string");
  expectInvalidArgument([&] { Marshal::from_string<int>(two.substr(0, 19)); },
                        "Marshal.from_string");
  expectInvalidArgument([&] { Marshal::from_string<int>(two, 2); }, "Marshal.from_string");
  expectInvalidArgument([&] { Marshal::from_string<int>(two.substr(0, 20)); },
                        "Marshal.from_string");
  std::string bad = two;
  bad[0] = 0;
  expectFailure<Marshal::Error>([&] { Marshal::from_string<int>(bad); },
                                "Marshal.data_size: bad object");
  expectFailure<Marshal::Error>([&] { Marshal::data_size(bad, 0); },
                                "Marshal.data_size: bad object");
  expectInvalidArgument([&] { Marshal::data_size(two, -1); }, "Marshal.data_size");
  expectInvalidArgument([&] { Marshal::data_size(two, 2); }, "Marshal.data_size");
  // The data size does not need the data.
  EXPECT_EQ(Marshal::data_size(two.substr(0, 20), 0), 1u);
}

// A channel source over a fixed string, handing out at most `step` bytes.
class StringSource : public Channel::Source {
 public:
  StringSource(std::string s, std::size_t step) : s_(std::move(s)), step_(step) {}
  std::size_t read(char* p, std::size_t n) override {
    n = std::min({n, step_, s_.size() - pos_});
    std::memcpy(p, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void close() override {}

 private:
  std::string s_;
  std::size_t step_, pos_ = 0;
};

TEST(MarshalEntry, Channels) {
  auto out = std::make_shared<std::string>();
  {
    Channel::Out oc(std::make_unique<Channel::StringSink>(out));
    Marshal::to_channel(oc, std::vector<std::string>{"a", "b"});
    Marshal::to_channel(oc, Marshal::Int64(7));
    oc.flush();
  }
  Channel::In ic(std::make_unique<StringSource>(*out, 3));
  EXPECT_EQ(Marshal::from_channel<std::vector<std::string>>(ic),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Marshal::from_channel<Marshal::Int64>(ic).value, 7);
  EXPECT_THROW(Marshal::from_channel<int>(ic), Failure::EndOfFile);

  std::string v = Marshal::to_string(std::string(100, 'x'));
  Channel::In inHeader(std::make_unique<StringSource>(v.substr(0, 10), 100));
  EXPECT_THROW(Marshal::from_channel<std::string>(inHeader), Failure::EndOfFile);
  Channel::In truncated(std::make_unique<StringSource>(v.substr(0, 60), 7));
  expectFailure<Marshal::Error>([&] { Marshal::from_channel<std::string>(truncated); },
                                "input_value: truncated object");
  std::string bad = v;
  bad[3] = 0;
  Channel::In badMagic(std::make_unique<StringSource>(bad, 100));
  expectFailure<Marshal::Error>([&] { Marshal::from_channel<std::string>(badMagic); },
                                "input_value: bad object");
  // A header claiming 4 GiB over a few bytes fails without reserving them.
  std::string huge = hex("84 95 A6 BE FF FF FF FF 00 00 00 00 00 00 00 01 00 00 00 01 40");
  Channel::In lying(std::make_unique<StringSource>(huge, 100));
  expectFailure<Marshal::Error>([&] { Marshal::from_channel<int>(lying); },
                                "input_value: truncated object");
}

TEST(MarshalLimits, MillionElementListsRoundTrip) {
  std::vector<std::int64_t> v(1000000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>(i * 7919) - 3000000;
  std::string enc = Marshal::to_string(v);
  EXPECT_EQ(Marshal::from_string<std::vector<std::int64_t>>(enc), v);
  Safelist::List<std::int64_t> l = Safelist::of_vector(v);
  std::string enc2 = Marshal::to_string(l);
  EXPECT_EQ(enc2, enc);
  EXPECT_TRUE(Marshal::from_string<Safelist::List<std::int64_t>>(enc2) == l);
  // Failing at the very end still releases the partial list.
  std::string cut = enc2;
  cut[cut.size() - 1] = 0x41;
  expectFailure<Marshal::Error>([&] { Marshal::from_string<Safelist::List<std::int64_t>>(cut); },
                                kIll);
}

TEST(MarshalLimits, NestingIsBoundedNotFatal) {
  // Moderately deep values read back.
  Tree t;
  Tree* p = &t;
  for (int i = 0; i < 200; ++i) {
    p->kids.emplace_back();
    p = &p->kids.back();
    p->v = i;
  }
  EXPECT_EQ(Marshal::from_string<Tree>(Marshal::to_string(t)), t);
  // A hostile million-level nesting fails cleanly.
  std::string d;
  for (int i = 0; i < 1000000; ++i) d += "\xA0\x40\xA0";
  d += "@";
  expectFailure<Marshal::Error>([&] { decode<Tree>(d, 0, 0xFFFFFFFF); },
                                "input_value: data nested too deeply");
}

TEST(MarshalMaps, TreeLayoutAndBalanceCheck) {
  using M = MyMap::Map<std::string, int>;
  M m = M().add("b", 2).add("a", 1);
  // Node (left, key, value, right, height).
  EXPECT_EQ(tohex(dataOf(m)), "D0 D0 40 21 61 41 40 41 21 62 42 40 42");
  M back = Marshal::from_string<M>(Marshal::to_string(m));
  EXPECT_TRUE(back.equal(std::equal_to<int>(), m));
  EXPECT_EQ(back.tree()->h, 2);
  // Wrong height, and a tree leaning by more than 2.
  expectFailure<Marshal::Error>([] { decode<M>(hex("D0 40 21 61 41 40 42")); }, kIll);
  std::string chain = "D0 D0 D0 40 21 61 41 40 41 21 62 42 40 42 21 63 43 40 43";
  EXPECT_NO_THROW(decode<M>(hex(chain)));
  std::string lean = "D0 " + chain + " 21 64 44 40 44";
  expectFailure<Marshal::Error>([&] { decode<M>(hex(lean)); }, kIll);
  // A large map round-trips, and its validation passes.
  MyMap::Map<int, int> big;
  for (int i = 0; i < 20000; ++i) big = big.add((i * 7717) % 20000, i);
  auto big2 = Marshal::from_string<MyMap::Map<int, int>>(Marshal::to_string(big));
  EXPECT_TRUE(big2.equal(std::equal_to<int>(), big));
  EXPECT_TRUE(std::holds_alternative<MyMap::Ok>(big2.validate()));
}

// ---------------------------------------------------------------------------
// Damaged input: every mutation of valid encodings must either decode or fail
// with the reader's failures; the sanitizers check that nothing is read or
// written out of bounds on the way.

struct Rec {
  std::string name;
  Marshal::Int64 size;
  std::optional<std::vector<double>> times;
  std::variant<std::monostate, Pt, std::string, Empty> kind;
  Marshal::FloatArray fa;
  Marshal::Int32Array sums;
  static constexpr auto marshalFields() {
    return std::tuple{&Rec::name, &Rec::size, &Rec::times, &Rec::kind, &Rec::fa, &Rec::sums};
  }
};

template <typename T>
void mutate(const std::string& seed, std::mt19937& rng, int rounds, int& decoded) {
  std::uniform_int_distribution<int> byte(0, 255);
  const unsigned char specials[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                    0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x12,
                                    0x13, 0x20, 0x3F, 0x40, 0x7F, 0x80, 0xA0, 0xFF};
  for (int i = 0; i < rounds; ++i) {
    std::string s = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t at = rng() % s.size();
      switch (rng() % 7) {
        case 0:
          s[at] = static_cast<char>(byte(rng));
          break;
        case 1:
          s[at] = static_cast<char>(specials[rng() % sizeof specials]);
          break;
        case 2:
          s[at] ^= static_cast<char>(1 << (rng() % 8));
          break;
        case 3:
          s.resize(at);
          break;
        case 4:
          s.erase(at, 1 + rng() % 4);
          break;
        case 5:
          s.insert(at, 1, static_cast<char>(specials[rng() % sizeof specials]));
          break;
        case 6:
          // Keep the header's data length honest, so the damage reaches the items.
          if (s.size() >= 20) {
            std::uint32_t n = static_cast<std::uint32_t>(s.size() - 20);
            for (int k = 0; k < 4; ++k) s[4 + k] = static_cast<char>(n >> (24 - 8 * k));
          }
          break;
      }
    }
    try {
      T v = Marshal::from_string<T>(s);
      ++decoded;
      // Whatever decodes, re-encodes into something that decodes the same.
      std::string again = Marshal::to_string(v);
      EXPECT_EQ(Marshal::to_string(Marshal::from_string<T>(again)), again);
    } catch (const Marshal::Error&) {
    } catch (const Failure::InvalidArgument&) {
    }
  }
}

TEST(MarshalDamage, SeededMutations) {
  std::mt19937 rng(20261221);
  int decoded = 0;
  Rec r{"name",        Marshal::Int64(1) << 40,    std::vector<double>{1.0, 2.5},
        Pt{3, -70000}, Marshal::FloatArray{{0.5}}, Marshal::Int32Array{{1, -1, 70000}}};
  Rec r2{std::string(40, 'z'), -5, std::nullopt, std::string("x"), {}, {}};
  mutate<std::vector<Rec>>(Marshal::to_string(std::vector<Rec>{r, r2, r}), rng, 40000, decoded);
  mutate<std::vector<Rec>>(Marshal::to_string(std::vector<Rec>{r, r2}, Sharing::On), rng, 20000,
                           decoded);
  Tree t{1, {Tree{2, {}}, Tree{3, {Tree{4, {}}}}}};
  mutate<Tree>(Marshal::to_string(t), rng, 20000, decoded);
  // Hand-made sharing with back-references, so the mutations reach them.
  mutate<std::pair<std::vector<int>, std::vector<int>>>(
      withHeader(hex("A0 A0 40 A0 41 A0 42 40 A0 43 04 03"), 5), rng, 20000, decoded);
  mutate<std::pair<std::string, std::string>>(withHeader(hex("A0 22 61 62 05 00 01"), 2), rng,
                                              10000, decoded);
  using M = MyMap::Map<std::string, int>;
  M m;
  for (int i = 0; i < 20; ++i) m = m.add(std::to_string(i), i);
  int mapDecoded = 0;
  std::string seed = Marshal::to_string(m);
  for (int i = 0; i < 20000; ++i) {
    std::string s = seed;
    s[rng() % s.size()] = static_cast<char>(rng() % 256);
    try {
      M v = Marshal::from_string<M>(s);
      ++mapDecoded;
      (void)v.validate();
      for (int k = 0; k < 25; ++k) (void)v.mem(std::to_string(k));
    } catch (const Marshal::Error&) {
    } catch (const Failure::InvalidArgument&) {
    }
  }
  // Some mutations must survive decoding, or the test would only exercise
  // the first checks.
  EXPECT_GT(decoded, 100);
  EXPECT_GT(mapDecoded, 10);
}

}  // namespace
