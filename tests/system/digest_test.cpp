// MD5 against the test suite of RFC 1321 (its appendix A.5).
#include "system/digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <iterator>
#include <string>
#include <vector>

#include "system/failure.h"

namespace {

struct Vector {
  std::string input;
  const char* hex;
};

const Vector kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Digest, Rfc1321Vectors) {
  for (const auto& v : kRfc1321) {
    std::string d = Digest::string(v.input);
    EXPECT_EQ(d.size(), 16u);
    EXPECT_EQ(Digest::toHex(d), v.hex) << '"' << v.input << '"';
  }
}

// Runs of 'a' around the padding boundaries (a block of 64 bytes, the
// length in its last 8), digests from an independent implementation.
TEST(Digest, PaddingBoundaries) {
  const struct {
    std::size_t n;
    const char* hex;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},  {56, "3b0c8ac703f828b04c6c197006d17218"},
      {57, "652b906d60af96844ebd21b674f35e93"},  {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},  {65, "c743a45e0d2e6a95cb859adae0248435"},
      {119, "8a7bd0732ed6a28ce75f6dabc90e1613"}, {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
      {1000000, "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Digest::toHex(Digest::string(std::string(c.n, 'a'))), c.hex) << c.n;
}

TEST(Digest, IncrementalUpdatesMatchOneShot) {
  for (const auto& v : kRfc1321) {
    for (std::size_t piece : {1, 3, 63, 64, 65}) {
      Digest::Md5 m;
      for (std::size_t i = 0; i < v.input.size(); i += piece)
        m.update(std::string_view(v.input).substr(i, piece));
      EXPECT_EQ(Digest::toHex(m.finish()), v.hex) << "pieces of " << piece;
    }
  }
}

struct StringSource : Channel::Source {
  explicit StringSource(std::string d) : data(std::move(d)) {}
  std::size_t read(char* p, std::size_t n) override {
    std::size_t k = std::min(n, data.size() - pos);
    std::memcpy(p, data.data() + pos, k);
    pos += k;
    return k;
  }
  void close() override {}
  std::string data;
  std::size_t pos = 0;
};

TEST(Digest, ChannelDigestsWhatRemains) {
  const Vector& v = kRfc1321[6];
  Channel::In all(std::make_unique<StringSource>(v.input), 7);
  EXPECT_EQ(Digest::toHex(Digest::channel(all)), v.hex);

  // Larger than the digest's own read size, and after a consumed prefix.
  std::string big(200000, 'q');
  Channel::In in(std::make_unique<StringSource>("skip" + big));
  in.reallyInputString(4);
  EXPECT_EQ(Digest::channel(in), Digest::string(big));
}

// Digests made one after another, and many alive at once, each give the
// RFC's value whatever digest came before: one left unfinished, one
// finished, more alive than are kept for reuse.
TEST(Digest, DigestsInTurnAndAtOnceAreEachTheirOwn) {
  {
    Digest::Md5 abandoned;
    abandoned.update("not finished");
  }
  EXPECT_EQ(Digest::toHex(Digest::string("")), "d41d8cd98f00b204e9800998ecf8427e");
  constexpr std::size_t kAlive = 10;
  std::vector<std::unique_ptr<Digest::Md5>> alive;
  for (std::size_t k = 0; k < kAlive; k++) {
    alive.push_back(std::make_unique<Digest::Md5>());
    if (k % 3 == 0) alive.back()->update("garbage");  // replaced below, unfinished
  }
  alive.clear();
  for (std::size_t round = 0; round < 2; round++) {
    std::vector<std::unique_ptr<Digest::Md5>> ms;
    const std::size_t n = std::size(kRfc1321);
    for (std::size_t k = 0; k < kAlive; k++) ms.push_back(std::make_unique<Digest::Md5>());
    // Fed in turn, a byte at a time each.
    for (std::size_t i = 0; i < 100; i++)
      for (std::size_t k = 0; k < kAlive; k++) {
        const std::string& in = kRfc1321[k % n].input;
        if (i < in.size()) ms[k]->update(in.substr(i, 1));
      }
    for (std::size_t k = 0; k < kAlive; k++)
      EXPECT_EQ(Digest::toHex(ms[k]->finish()), kRfc1321[k % n].hex) << k;
  }
}

TEST(Digest, FinishedContextRefusesMore) {
  Digest::Md5 m;
  m.update("abc");
  EXPECT_EQ(Digest::toHex(m.finish()), kRfc1321[2].hex);
  EXPECT_THROW(m.update("x"), Failure::AssertionFailure);
  EXPECT_THROW(m.finish(), Failure::AssertionFailure);
}

TEST(Digest, ToHex) {
  EXPECT_EQ(Digest::toHex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(Digest::toHex(""), "");
}

}  // namespace
