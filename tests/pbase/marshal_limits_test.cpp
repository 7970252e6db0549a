// Header claims, entry points, channels, large and deeply nested values, maps.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "pbase/marshal.h"
#include "pbase/marshal_support.h"
#include "pbase/mymap.h"
#include "pbase/safelist.h"
#include "system/channel.h"

namespace {

using namespace MarshalTest;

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

// Values nested through the last field of their blocks, as archive trees
// are: a record ending in a variant, and a record of one pair ending in an
// option. Their own destructors unlink iteratively, as a million-level
// chain needs.
struct Chain {
  int v = 0;
  std::variant<std::monostate, std::unique_ptr<Chain>> next;
  static constexpr auto marshalFields() { return std::tuple{&Chain::v, &Chain::next}; }
  static std::unique_ptr<Chain> take(Chain& c) {
    auto* p = std::get_if<std::unique_ptr<Chain>>(&c.next);
    return p ? std::move(*p) : nullptr;
  }
  static void link(Chain& c, std::unique_ptr<Chain> n) { c.next = std::move(n); }
  Chain() = default;
  Chain(Chain&&) = default;
  Chain& operator=(Chain&&) = default;
  ~Chain() {
    for (auto n = take(*this); n;) n = take(*n);
  }
};
struct PChain {
  std::pair<int, std::optional<std::unique_ptr<PChain>>> p;
  static constexpr auto marshalFields() { return std::tuple{&PChain::p}; }
  int& v() { return p.first; }
  static std::unique_ptr<PChain> take(PChain& c) {
    auto n = c.p.second ? std::move(*c.p.second) : nullptr;
    c.p.second.reset();
    return n;
  }
  static void link(PChain& c, std::unique_ptr<PChain> n) { c.p.second = std::move(n); }
  PChain() = default;
  PChain(PChain&&) = default;
  PChain& operator=(PChain&&) = default;
  ~PChain() {
    for (auto n = take(*this); n;) n = take(*n);
  }
};

int& valueOf(Chain& c) {
  return c.v;
}
int& valueOf(PChain& c) {
  return c.v();
}

template <typename C>
C makeChain(int n) {
  C root;
  C* p = &root;
  for (int i = 1; i < n; ++i) {
    auto next = std::make_unique<C>();
    valueOf(*next) = i % 60;
    C* raw = next.get();
    C::link(*p, std::move(next));
    p = raw;
  }
  return root;
}

// The levels and their values, walked without recursion (and releasing the
// chain on the way).
template <typename C>
std::pair<int, bool> walk(C c) {
  int n = 1;
  bool ok = valueOf(c) == 0;
  for (auto p = C::take(c); p; p = C::take(*p)) {
    ok = ok && valueOf(*p) == n % 60;
    ++n;
  }
  return {n, ok};
}

template <typename C>
void roundTripChain(const std::string& cell, const std::string& end) {
  for (int n : {1, 2, 20000, 1000000}) {
    SCOPED_TRACE(n);
    std::string enc = Marshal::to_string(makeChain<C>(n));
    // Against the bytes built by hand: a cell per level, then the end.
    std::string want;
    want.reserve(enc.size());
    for (int i = 0; i < n; ++i) {
      std::string c = i + 1 < n ? cell : end;
      c[c.find('@')] = static_cast<char>(0x40 + i % 60);
      want += c;
    }
    ASSERT_EQ(enc.substr(Marshal::kHeaderSize), want);
    EXPECT_EQ(walk(Marshal::from_string<C>(enc)), std::make_pair(n, true));
  }
}

TEST(MarshalLimits, ChainsThroughLastFieldsCostNoStack) {
  // Record (v, next), next either 0 or the one-field block of the next link.
  roundTripChain<Chain>(hex("A0") + "@" + hex("90"), hex("A0") + "@" + hex("40"));
  // Record (pair), the pair (v, option), the option 0 or [next link].
  roundTripChain<PChain>(hex("90 A0") + "@" + hex("90"), hex("90 A0") + "@" + hex("40"));
}

TEST(MarshalLimits, BackReferencesInLastFields) {
  using P = std::pair<std::string, std::string>;
  // The inner pair ends in a back-reference; reading resumes after it.
  EXPECT_EQ((decode<std::pair<P, std::string>>(hex("A0 A0 22 61 62 04 01 23 63 64 65"), 4)),
            (std::pair<P, std::string>{{"ab", "ab"}, "cde"}));
  // The second pair is the first again, whose own last field is a
  // back-reference too: two jumps in one chain, one return.
  using PP = std::pair<P, P>;
  EXPECT_EQ(
      (decode<std::pair<PP, std::string>>(hex("A0 A0 A0 22 61 62 04 01 04 02 23 78 79 7A"), 5)),
      (std::pair<PP, std::string>{{{"ab", "ab"}, {"ab", "ab"}}, "xyz"}));
  // A link whose next is its own ancestor fails instead of looping.
  EXPECT_THROW(decode<PChain>(hex("90 A0 40 90 04 03"), 3), Marshal::Error);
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

}  // namespace
