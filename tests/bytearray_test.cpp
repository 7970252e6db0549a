/*
 * Exercises the shared byte buffer from single bytes up to marshalled values. The first tests
 * cover element access, copying to and from strings, and searching at an offset, with the stress
 * on ranges that just fit or just miss. The later ones decode values from buffers that are whole,
 * cut short or altered, and expect damage to surface as Marshal::Error.
 */
#include "bytearray.h"

#include <gtest/gtest.h>

#include <random>
#include "test_support.h"

using TestSupport::expectFailure;
using TestSupport::expectInvalidArgument;

namespace {

TEST(Bytearray, BytesAndStrings) {
  // The explicit length 4 keeps the zero byte and what follows it; a plain literal would end after
  // "ab".
  Bytearray::t b = Bytearray::of_string(std::string("ab\0c", 4));
  EXPECT_EQ(Bytearray::length(b), 4u);
  EXPECT_EQ(b.get(2), '\0');
  b.set(3, '\xff');
  EXPECT_EQ(Bytearray::to_string(b), std::string("ab\0\xff", 4));
  expectInvalidArgument([&] { b.get(4); }, "index out of bounds");
  expectInvalidArgument([&] { b.set(-1, 'x'); }, "index out of bounds");
  // Copies of a buffer share its storage, which does not move.
  Bytearray::t alias = b;
  const unsigned char* where = b.data();
  alias.set(0, 'z');
  EXPECT_EQ(b.get(0), 'z');
  EXPECT_EQ(b.data(), where);
  EXPECT_EQ(Bytearray::length(Bytearray::create(0)), 0u);
}

TEST(Bytearray, RangeChecksComeFirst) {
  Bytearray::t b = Bytearray::of_string("0123456789");
  EXPECT_EQ(Bytearray::sub(b, 2, 3), "234");
  EXPECT_EQ(Bytearray::sub(b, 10, 0), "");
  // Offset 10 with length 0 is accepted above because it is the end of the buffer; offset 11 is
  // refused even for length 0. The row {8, 3} would end at 11, one past the 10 bytes.
  for (auto [ofs, len] : {std::pair{11, 0}, {-1, 1}, {0, -1}, {8, 3}, {0, 11}})
    expectInvalidArgument([&] { Bytearray::sub(b, ofs, len); }, "Bytearray.sub");

  std::string s = "abcdef";
  // Both offsets may equal the length, 10 and 6 here, as long as nothing is copied.
  Bytearray::blit_to_string(b, 10, s, 6, 0);
  EXPECT_EQ(s, "abcdef");
  Bytearray::blit_to_string(b, 7, s, 1, 3);
  EXPECT_EQ(s, "a789ef");
  struct R {
    int a, b, n;
  };
  // Each row breaks one rule: a negative value, a source end of 8 + 3 = 11 beyond 10, a target end
  // of 4 + 3 = 7 beyond 6, or a start past the end with length 0. The string must be unchanged
  // afterwards, so no byte may be written before both ranges are checked.
  for (R r : {R{-1, 0, 1}, R{0, -1, 1}, R{0, 0, -1}, R{8, 0, 3}, R{0, 4, 3}, R{11, 0, 0}}) {
    std::string before = s;
    expectInvalidArgument([&] { Bytearray::blit_to_string(b, r.a, s, r.b, r.n); },
                          "Bytearray.blit_to_string");
    EXPECT_EQ(s, before);
  }
  Bytearray::blit_from_string("XYZ", 1, b, 8, 2);
  EXPECT_EQ(Bytearray::to_string(b), "01234567YZ");
  // The source now has 3 bytes, so 2 + 2 = 4 overruns it, while 9 + 2 = 11 overruns the buffer of
  // 10.
  for (R r : {R{-1, 0, 1}, R{0, -1, 1}, R{0, 0, -1}, R{2, 0, 2}, R{0, 9, 2}, R{4, 0, 0}}) {
    expectInvalidArgument([&] { Bytearray::blit_from_string("XYZ", r.a, b, r.b, r.n); },
                          "Bytearray.blit_from_string");
    EXPECT_EQ(Bytearray::to_string(b), "01234567YZ");
  }
}

TEST(Bytearray, LongerThanTheLongestString) {
  // Both branches are compiled on every host, since the test body is not a template; only the
  // matching one runs.
  if constexpr (sizeof(void*) == 4) {
    Bytearray::t big = Bytearray::create(Bytearray::kMaxStringLength + 1);
    expectInvalidArgument([&] { Bytearray::to_string(big); }, "Bytearray.to_string");
    expectInvalidArgument([&] { Bytearray::sub(big, 0, Bytearray::kMaxStringLength + 1); },
                          "Bytearray.sub");
    // The limit is on the length of the result, not on the buffer: exactly the maximum, taken from
    // offset 1, still works.
    EXPECT_EQ(Bytearray::sub(big, 1, Bytearray::kMaxStringLength).size(),
              Bytearray::kMaxStringLength);
  } else {
    // A 64-bit host holds strings beyond the 32-bit hosts' limit.
    const std::size_t n = 16777211 + 1;
    Bytearray::t big = Bytearray::create(n);
    EXPECT_EQ(Bytearray::to_string(big).size(), n);
    EXPECT_EQ(Bytearray::sub(big, 0, n).size(), n);
  }
}

// The third argument is the offset in b at which all of a must appear. At 5 the match ends exactly
// at the end of b; at 6 it would need 11 bytes. Offsets out of range answer false instead of
// raising, and an empty buffer matches even at the very end, 10.
TEST(Bytearray, Prefix) {
  Bytearray::t a = Bytearray::of_string("56789");
  Bytearray::t b = Bytearray::of_string("0123456789");
  EXPECT_TRUE(Bytearray::prefix(a, b, 5));
  EXPECT_FALSE(Bytearray::prefix(a, b, 6));
  EXPECT_FALSE(Bytearray::prefix(a, b, 4));
  EXPECT_FALSE(Bytearray::prefix(a, b, -1));
  EXPECT_FALSE(Bytearray::prefix(a, b, 100));
  EXPECT_TRUE(Bytearray::prefix(Bytearray::create(0), b, 10));
  EXPECT_TRUE(Bytearray::prefix(Bytearray::create(0), b, 0));
}

TEST(Bytearray, MarshalAndUnmarshal) {
  Bytearray::t z = Bytearray::marshal(0, Marshal::Sharing::Off);
  EXPECT_EQ(Bytearray::to_string(z),
            std::string("\x84\x95\xA6\xBE\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0\0\x40", 21));
  // Two values one after the other.
  std::string two = Marshal::to_string(std::string("first")) + Marshal::to_string(7);
  Bytearray::t b = Bytearray::of_string(two);
  EXPECT_EQ(Bytearray::unmarshal<std::string>(b, 0), "first");
  // The second value starts behind the first one's 20 header bytes and its data.
  EXPECT_EQ(Bytearray::unmarshal<int>(b, 20 + Marshal::data_size(two, 0)), 7);

  // A buffer inside a value is the byte "_bigarray".
  Bytearray::t payload = Bytearray::of_string("xy");
  std::string enc = Marshal::to_string(payload);
  EXPECT_EQ(enc.substr(20), std::string("\x12_bigarray\0\0\0\0\x01\0\0\0\x03\0\0\0\x02xy", 25));
  EXPECT_EQ(Bytearray::to_string(Marshal::from_string<Bytearray::t>(enc)), "xy");

  Bytearray::t whole =
      Bytearray::marshal(std::vector<std::string>{"a", "bc"}, Marshal::Sharing::Off);
  // One byte short, so the length given in the header no longer fits the buffer.
  Bytearray::t cut = Bytearray::of_string(Bytearray::sub(whole, 0, Bytearray::length(whole) - 1));
  expectFailure<Marshal::Error>([&] { Bytearray::unmarshal<std::vector<std::string>>(cut, 0); },
                                "input_value_from_block: bad block length");
  Bytearray::t bad = Bytearray::of_string(Bytearray::to_string(whole));
  bad.set(1, 0);
  expectFailure<Marshal::Error>([&] { Bytearray::unmarshal<std::vector<std::string>>(bad, 0); },
                                "input_value_from_block: bad object");
  // Starting here leaves 19 bytes, one fewer than a header needs.
  std::ptrdiff_t nearEnd = static_cast<std::ptrdiff_t>(Bytearray::length(whole)) - 19;
  for (std::ptrdiff_t ofs : {std::ptrdiff_t(-1), nearEnd, std::ptrdiff_t(1000)})
    expectFailure<Marshal::Error>(
        [&] { Bytearray::unmarshal<std::vector<std::string>>(whole, ofs); },
        "input_value_from_block: bad block length");
  // Item failures are the reader's.
  Bytearray::t ill = Bytearray::of_string(Bytearray::to_string(whole));
  // Offset 20 is the first byte after the header. The header stays valid, so the failure comes
  // from reading the items and carries a different message.
  ill.set(20, 0x10);
  expectFailure<Marshal::Error>([&] { Bytearray::unmarshal<std::vector<std::string>>(ill, 0); },
                                "input_value: ill-formed message");
}

TEST(Bytearray, DamagedBuffersFailCleanly) {
  std::mt19937 rng(7);
  Bytearray::t seed = Bytearray::marshal(
      std::make_tuple(Bytearray::of_string("payload"), std::string("name"), Marshal::Int64(9)),
      Marshal::Sharing::Off);
  // Each round alters one byte of a fresh copy and cuts about a third of the copies, possibly down
  // to nothing. Decoding may succeed or raise Marshal::Error; any other exception escapes and
  // fails the test. The fixed seed makes a failure repeatable.
  for (int i = 0; i < 20000; ++i) {
    std::string s = Bytearray::to_string(seed);
    s[rng() % s.size()] = static_cast<char>(rng());
    if (rng() % 3 == 0) s.resize(rng() % s.size());
    Bytearray::t b = Bytearray::of_string(s);
    try {
      (void)Bytearray::unmarshal<std::tuple<Bytearray::t, std::string, Marshal::Int64>>(b, 0);
    } catch (const Marshal::Error&) {
    }
  }
}

}  // namespace
