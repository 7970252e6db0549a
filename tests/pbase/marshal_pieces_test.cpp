// A value decoded from a channel in pieces, against the whole-value decoder
// as the oracle: the same value for every piece size and every way the
// channel hands out its bytes, the channel left just after the value, and
// for every cut and every damaged byte the same failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "pbase/marshal.h"
#include "pbase/marshal_support.h"
#include "system/channel.h"

namespace {

using namespace MarshalTest;

// Every kind of item the archive and its neighbours use, with strings on
// both sides of each length code and one larger than any piece here.
using Item = std::tuple<std::string, std::int64_t, Marshal::Int64, double, std::vector<int>>;
using Value = std::tuple<std::vector<Item>, Marshal::FloatArray, Marshal::Int32Array,
                         std::optional<std::string>>;

Value sample(bool large) {
  Value v;
  auto& items = std::get<0>(v);
  std::vector<std::size_t> lengths = {0, 1, 15, 31, 32, 33, 255, 256, 300};
  if (large) lengths.push_back(70000);
  // Integers of each width the encoding has, at its edges.
  const std::vector<std::int64_t> ints = {0,      63,      64,          -1,         127,
                                          128,    32767,   32768,       -32769,     1LL << 31,
                                          -(1LL << 40), INT64_MAX, INT64_MIN};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::size_t n = lengths[i];
    std::string s(n, 'a');
    for (std::size_t j = 0; j < n; ++j) s[j] = static_cast<char>('a' + (j * 7 + n) % 26);
    std::int64_t k = ints[i % ints.size()], m = ints[(i + 5) % ints.size()];
    items.emplace_back(s, k, Marshal::Int64(m), static_cast<double>(k) / 3.0,
                       std::vector<int>{static_cast<int>(n), -1, 64, 1 << 20});
  }
  std::get<1>(v).values = {0.0, -0.0, 1.5, 1e300};
  std::get<2>(v).values = {1, -2, 1 << 30};
  std::get<3>(v) = "last";
  return v;
}

// What the whole decoder or the piecewise one makes of the bytes: the
// value, or the failure's text.
using Outcome = std::variant<Value, std::string>;

template <typename F>
Outcome outcomeOf(const F& f) {
  try {
    return f();
  } catch (const Marshal::Error& e) {
    return e.message();
  } catch (const Failure::EndOfFile&) {
    return std::string("end of file");
  }
}

Outcome whole(const std::string& bytes) {
  Channel::In in(std::make_unique<StringSource>(bytes, 65536));
  return outcomeOf([&] { return Marshal::from_channel<Value>(in); });
}

Outcome inPieces(const std::string& bytes, std::size_t piece, std::size_t step) {
  Channel::In in(std::make_unique<StringSource>(bytes, step));
  return outcomeOf([&] { return Marshal::from_channel_in_pieces<Value>(in, piece); });
}

TEST(MarshalPieces, EveryPieceSizeGivesTheValueAndLeavesTheChannelAfterIt) {
  for (bool large : {false, true}) {
    Value v = sample(large);
    std::string bytes = Marshal::to_string(v) + Marshal::to_string(std::string("next"));
    for (std::size_t piece : {1, 16, 17, 100, 4096, 65536, 1 << 20}) {
      for (std::size_t step : {1, 7, 65536}) {
        if (large && step == 1 && piece < 4096) continue;  // the same cases, only slower
        Channel::In in(std::make_unique<StringSource>(bytes, step));
        EXPECT_EQ(Marshal::from_channel_in_pieces<Value>(in, piece), v)
            << piece << " " << step << " " << large;
        EXPECT_EQ(Marshal::from_channel<std::string>(in), "next") << piece << " " << step;
      }
    }
  }
}

TEST(MarshalPieces, EveryCutFailsAsTheWholeDecoderFails) {
  std::string bytes = Marshal::to_string(sample(false));
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    std::string part = bytes.substr(0, cut);
    Outcome want = whole(part);
    ASSERT_TRUE(std::holds_alternative<std::string>(want)) << cut;
    for (std::size_t piece : {16, 17, 100})
      EXPECT_EQ(inPieces(part, piece, 7), want) << cut << " " << piece;
  }
}

TEST(MarshalPieces, EveryDamagedByteFailsOrDecodesAsInTheWholeDecoder) {
  std::string bytes = Marshal::to_string(sample(false));
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    for (unsigned char x : {0x01, 0x20, 0x80, 0xFF}) {
      std::string bad = bytes;
      bad[at] = static_cast<char>(bad[at] ^ x);
      Outcome want = whole(bad);
      for (std::size_t piece : {16, 100})
        EXPECT_EQ(inPieces(bad, piece, 7), want)
            << at << " ^" << static_cast<int>(x) << " " << piece;
    }
  }
}

// A length claimed by damaged data is not reserved before its bytes
// arrive: a header and a string that claim 4 GiB over a few bytes fail as
// cut short.
TEST(MarshalPieces, ClaimedLengthsAreNotReservedUpFront) {
  std::string huge = hex("84 95 A6 BE FF FF FF F0 00 00 00 00 00 00 00 01 00 00 00 01") +
                     hex("0A FF FF FF 00") + std::string(1000, 'x');
  for (std::size_t piece : {16, 65536}) {
    Channel::In in(std::make_unique<StringSource>(huge, 100));
    expectFailure<Marshal::Error>(
        [&] { Marshal::from_channel_in_pieces<std::string>(in, piece); }, kTrunc);
  }
}

// Shared nodes may be reached from anywhere later in the data: such a value
// is read whole, and decodes as it did.
TEST(MarshalPieces, SharedDataIsReadWhole) {
  Value v = sample(false);
  std::string bytes = Marshal::to_string(v, Sharing::On);
  ASSERT_GT(Marshal::parseHeader(reinterpret_cast<const unsigned char*>(bytes.data())).objects,
            0u);
  EXPECT_EQ(inPieces(bytes, 16, 7), Outcome(v));
  for (std::size_t cut : {bytes.size() - 1, bytes.size() / 2, std::size_t(21)})
    EXPECT_EQ(inPieces(bytes.substr(0, cut), 16, 7), whole(bytes.substr(0, cut))) << cut;
}

}  // namespace
