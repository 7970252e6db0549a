// Shared by the codec's test programs: byte-string helpers and the shapes
// the tests encode.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pbase/marshal.h"
#include "system/channel.h"
#include "test_support.h"

namespace MarshalTest {

using Marshal::Sharing;
using TestSupport::expectFailure;
using TestSupport::expectInvalidArgument;

// A channel source over a fixed string, handing out at most `step` bytes.
class StringSource : public Channel::Source {
 public:
  StringSource(std::string s, std::size_t step) : s_(std::move(s)), step_(step) {}
  std::size_t read(char* p, std::size_t n) override {
    // The count is the smallest of what the caller asked for, the step and what is left. For 10
    // bytes left, a step of 7 and a request for 100, the reads return 7, then 3, then 0. Without
    // the last limit the copy would run past the string.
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

// Spaces are skipped between bytes, and two digits are taken together wherever a byte starts, so
// "0A FF" and "0AFF" give the same two bytes. Text that does not start with a hex digit makes
// std::stoi throw, which stops the test rather than yielding a wrong byte.
inline std::string hex(std::string_view h) {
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

inline std::string tohex(std::string_view s) {
  std::string out;
  char buf[4];
  // The unsigned type matters: a plain char holding FF could be negative and print as FFFFFFFF.
  // The buffer holds exactly two digits, the space and the terminating zero.
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  // Drops the space after the last byte, so the text matches the literals. pop_back on an empty
  // string is undefined, hence the test.
  if (!out.empty()) out.pop_back();
  return out;
}

// The data after the header.
template <typename T>
std::string dataOf(const T& v, Sharing s = Sharing::Off) {
  return Marshal::to_string(v, s).substr(Marshal::kHeaderSize);
}

// A whole value from data bytes, with a header that claims exactly them.
inline std::string withHeader(std::string_view d, std::uint32_t objects = 0,
                              std::uint32_t size64 = 1000) {
  // Four magic bytes and four big-endian words make the 20-byte header. The length word is taken
  // from the data itself, so a body that stops in mid-item is found short by the item's decoder,
  // not by a mismatch with the header.
  std::string s = hex("84 95 A6 BE");
  auto be = [&](std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  be(static_cast<std::uint32_t>(d.size()));
  be(objects);
  be(size64);
  // The same number fills both size words, so a caller gives one size for the two word widths.
  be(size64);
  s += d;
  return s;
}

// Tests whose data holds back-references must pass the object count: with 0 such data is refused
// as ill-formed. The default size of 1000 is far above what the short literals need.
template <typename T>
T decode(std::string_view d, std::uint32_t objects = 0, std::uint32_t size64 = 1000) {
  return Marshal::from_string<T>(withHeader(d, objects, size64));
}

inline const std::string kIll = "input_value: ill-formed message";
inline const std::string kTrunc = "input_value: truncated object";

// Shapes used below.
struct Pt {
  int x = 0;
  int y = 0;
  static constexpr auto marshalFields() { return std::tuple{&Pt::x, &Pt::y}; }
  bool operator==(const Pt&) const = default;
};
// With no fields it has no block to write, so as a variant alternative it is numbered among the
// constants.
struct Empty {
  static constexpr auto marshalFields() { return std::tuple{}; }
  bool operator==(const Empty&) const = default;
};
// One field more than the one-byte block header can count, which forces the long header.
struct Eight {
  int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0;
  static constexpr auto marshalFields() {
    return std::tuple{&Eight::a, &Eight::b, &Eight::c, &Eight::d,
                      &Eight::e, &Eight::f, &Eight::g, &Eight::h};
  }
};
// Has no marshalFields, unlike the records above; its codec is the specialisation at the end of
// the header, outside this namespace.
struct Seven {
  int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0;
};
enum class Color { Red, Green, Blue };
// The valid encoded values are 0 to 2; it must grow with the enum, or new enumerators would fall
// outside the accepted range.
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

}  // namespace MarshalTest

// The order of the member pointers is the order of the fields in the data.
template <>
struct Marshal::Codec<MarshalTest::Seven>
    : Marshal::RecordCodec<MarshalTest::Seven, &MarshalTest::Seven::a, &MarshalTest::Seven::b,
                           &MarshalTest::Seven::c, &MarshalTest::Seven::d, &MarshalTest::Seven::e,
                           &MarshalTest::Seven::f, &MarshalTest::Seven::g> {};
