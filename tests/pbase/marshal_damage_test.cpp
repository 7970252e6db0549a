// Damaged input.
#include <gtest/gtest.h>

#include <random>

#include "pbase/marshal.h"
#include "pbase/marshal_support.h"
#include "pbase/mymap.h"

namespace {

using namespace MarshalTest;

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

// Runs the given number of rounds, each on a fresh copy of seed with one to four random edits, and
// adds the inputs that still decode to decoded. Exceptions other than the two caught here escape
// and fail the test.
template <typename T>
void mutate(const std::string& seed, std::mt19937& rng, int rounds, int& decoded) {
  std::uniform_int_distribution<int> byte(0, 255);
  const unsigned char specials[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                    0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x12,
                                    0x13, 0x20, 0x3F, 0x40, 0x7F, 0x80, 0xA0, 0xFF};
  for (int i = 0; i < rounds; ++i) {
    std::string s = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    // A cut at position 0 can empty the string, and the next edit would then take a remainder by
    // zero.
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
          // Up to four bytes go; erase stops at the end of the string, so a position near the end
          // is fine.
          s.erase(at, 1 + rng() % 4);
          break;
        case 5:
          s.insert(at, 1, static_cast<char>(specials[rng() % sizeof specials]));
          break;
        case 6:
          // Keep the header's data length honest, so the damage reaches the items.
          if (s.size() >= 20) {
            // Bytes 4 to 7 hold the data length, highest byte first, not counting the 20-byte
            // header: a string of 276 bytes gets 00 00 01 00. A later edit in the same round can
            // make it wrong again.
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
      // Compares encodings, not values, because damaged bytes can form a NaN, which is unequal to
      // itself. The reference is the new encoding rather than s, as damaged input may spell the
      // same value differently, for instance with a back-reference.
      EXPECT_EQ(Marshal::to_string(Marshal::from_string<T>(again)), again);
    } catch (const Marshal::Error&) {
    } catch (const Failure::InvalidArgument&) {
    }
  }
}

TEST(MarshalDamage, SeededMutations) {
  // The fixed seed makes a failure repeatable with the same standard library. All calls below draw
  // from this one generator, so changing the rounds of one changes the mutations of those after
  // it.
  std::mt19937 rng(20261221);
  int decoded = 0;
  Rec r{"name",        Marshal::Int64(1) << 40,    std::vector<double>{1.0, 2.5},
        Pt{3, -70000}, Marshal::FloatArray{{0.5}}, Marshal::Int32Array{{1, -1, 70000}}};
  // Complements r with an absent option, another variant alternative, a negative size and empty
  // arrays.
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
    // Overwrites one byte in place, so the total length still agrees with the header and the
    // damage falls on a field or an item.
    s[rng() % s.size()] = static_cast<char>(rng() % 256);
    try {
      M v = Marshal::from_string<M>(s);
      ++mapDecoded;
      (void)v.validate();
      // Keys 20 to 24 were never added, so failed searches are walked too. The results are
      // ignored, as a damaged map may hold other keys; the calls just have to finish cleanly.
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
