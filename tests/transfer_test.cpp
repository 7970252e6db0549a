// The token stream, the literal transfer and the delta transfer, with the
// checks the destination makes of everything its peer sends.
#include "transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "checksum.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "putil.h"
#include "system/digest.h"
#include "system/system.h"
#include "test_support.h"

namespace {

using Putil::Filesize::t;
namespace R = Transfer::Rsync;

// A seekable file in memory.
struct MemSource : Channel::Source {
  explicit MemSource(std::string d) : data(std::move(d)) {}
  std::size_t read(char* p, std::size_t n) override {
    // pos never passes data.size(), because seek clamps it and this read adds at most what is
    // left, so the subtraction cannot wrap. At the end k is 0, which the channel takes as end of
    // file.
    std::size_t k = std::min(n, data.size() - pos);
    std::memcpy(p, data.data() + pos, k);
    pos += k;
    return k;
  }
  // An offset past the end lands on the end, and so does a negative one, which turns into a huge
  // unsigned value before the comparison. A later read then returns 0 bytes.
  void seek(std::int64_t o) override { pos = std::min<std::size_t>(o, data.size()); }
  void close() override {}
  std::string data;
  std::size_t pos = 0;
};

// The channel owns its copy of the bytes, so callers may pass temporaries and keep the result as
// long as they like.
std::shared_ptr<Channel::In> inOf(std::string s) {
  return std::make_shared<Channel::In>(std::make_unique<MemSource>(std::move(s)));
}

// Collects what a receiver writes. The string is shared between this struct and the sink, and s
// must be declared before out because out's initializer uses it. text() flushes first, since bytes
// may still sit in the channel's buffer, and can be called after a failed transfer to see how much
// got through.
struct Output {
  std::shared_ptr<std::string> s = std::make_shared<std::string>();
  Channel::Out out{std::make_unique<Channel::StringSink>(s)};
  std::string text() {
    out.flush();
    return *s;
  }
};

std::string randomData(std::size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  // Eight bytes come from each draw, and the last copy is cut to what is left: for n = 699 the
  // final round is at i = 696 and copies 3 bytes. The same seed gives the same data, so a failing
  // case can be repeated.
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = g();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// Every buffer handed to transmit, copied before the queue refills it.
struct Collector {
  std::vector<std::string> buffers;
  t progressed = 0;
  Transfer::transmitFn transmit() {
    // The callback holds a pointer to this Collector, which must therefore outlive the queue or
    // transfer that uses it. It returns an already finished thread, so a sender never has to wait
    // and is done by the time its call returns; finish() relies on that.
    return [this](Transfer::transferInstruction ti) {
      EXPECT_EQ(ti.offset, 0u);
      EXPECT_LE(ti.length, Transfer::kBufferSize);
      buffers.push_back(Bytearray::sub(ti.buffer, static_cast<std::ptrdiff_t>(ti.offset),
                                       static_cast<std::ptrdiff_t>(ti.length)));
      return Lwt::return_unit();
    };
  }
  Transfer::progressFn progress() {
    return [this](t n) { progressed += n; };
  }
};

Transfer::transferInstruction instr(const std::string& s) {
  return {Bytearray::of_string(s), 0, s.size()};
}

// Requires that the thread has already ended, then polls it so that a failure stored in it is
// rethrown into the test. The ASSERT leaves only this helper, not the calling test.
void finish(const Lwt::thread<void>& th) {
  ASSERT_FALSE(th.isSleeping());
  Lwt::poll(th);
}

// A token as parsed from a buffer: 'S' with its length, 'B' with first and
// count, 'E'.
struct Tok {
  char kind;
  long a = 0, b = 0;
  bool operator==(const Tok&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Tok& k) {
  return o << k.kind << "(" << k.a << "," << k.b << ")";
}

// Splits a buffer into tokens to compare with an expected list. It trusts the lengths it reads, so
// it is meant for whole buffers made by the sender's queue, not for the damaged ones further down.
std::vector<Tok> parse(const std::string& buf) {
  std::vector<Tok> v;
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  std::size_t i = 0;
  while (i < buf.size()) {
    char c = static_cast<char>(p[i]);
    if (c == 'S') {
      long n = Transfer::decodeInt2(p + i + 1);
      v.push_back({'S', n});
      // Steps over the kind byte, the two length bytes and the n literal bytes; the contents are
      // checked elsewhere, by applying the buffer.
      i += 3 + n;
    } else if (c == 'B') {
      v.push_back({'B', Transfer::decodeInt3(p + i + 1), Transfer::decodeInt1(p + i + 4)});
      // One kind byte, three for the first block and one for the count.
      i += 5;
    } else {
      // Every other byte becomes a token of its own, so a stray byte shows up as a difference from
      // the expected list instead of being skipped.
      v.push_back({c});
      i += 1;
    }
  }
  return v;
}

// ---- Token fields and the queue ----------------------------------------------

TEST(TransferTokens, IntegerFields) {
  unsigned char b[3];
  // Fields are little-endian: 0x123456 is stored as 56 34 12.
  Transfer::encodeInt3(b, 0x123456);
  EXPECT_EQ(b[0], 0x56);
  EXPECT_EQ(b[2], 0x12);
  EXPECT_EQ(Transfer::decodeInt3(b), 0x123456);
  Transfer::encodeInt2(b, 65535);
  EXPECT_EQ(Transfer::decodeInt2(b), 65535);
  Transfer::encodeInt1(b, 255);
  EXPECT_EQ(Transfer::decodeInt1(b), 255);
  // Each encoder refuses the first value that no longer fits its width, rather than dropping the
  // high bits and sending a wrong length or block number.
  EXPECT_THROW(Transfer::encodeInt1(b, 256), Failure::AssertionFailure);
  EXPECT_THROW(Transfer::encodeInt2(b, 65536), Failure::AssertionFailure);
  EXPECT_THROW(Transfer::encodeInt3(b, 1 << 24), Failure::AssertionFailure);
  EXPECT_THROW(Transfer::encodeInt3(b, -1), Failure::AssertionFailure);
}

// Literal sends cut into buffers exactly at the 65,500-byte boundary.
TEST(TransferTokens, LiteralSplits) {
  struct Case {
    std::size_t length;
    std::vector<std::vector<Tok>> buffers;
    std::vector<std::size_t> sizes;
  };
  // A literal token costs 3 bytes of header and the end token 1. With 65,497 bytes the first
  // buffer is exactly full (65,497 + 3 = 65,500), so the end token travels alone in a second one.
  // With 65,496 bytes both fit: 65,496 + 3 + 1 = 65,500. With 100,000 bytes, 34,503 are left for
  // the second buffer, which then holds 34,503 + 4 = 34,507.
  const std::vector<Case> cases = {
      {0, {{{'E'}}}, {1}},
      {65497, {{{'S', 65497}}, {{'E'}}}, {65500, 1}},
      {100000, {{{'S', 65497}}, {{'S', 34503}, {'E'}}}, {65500, 34507}},
      {65496, {{{'S', 65496}, {'E'}}}, {65500}},
      {8192, {{{'S', 8192}, {'E'}}}, {8196}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string data = randomData(c.length, 3);
    Collector col;
    finish(Transfer::send(inOf(data), static_cast<t>(data.size()), col.progress(), col.transmit()));
    ASSERT_EQ(col.buffers.size(), c.buffers.size());
    for (std::size_t i = 0; i < c.buffers.size(); ++i) {
      EXPECT_EQ(parse(col.buffers[i]), c.buffers[i]);
      EXPECT_EQ(col.buffers[i].size(), c.sizes[i]);
    }
    EXPECT_EQ(col.progressed, static_cast<t>(c.length));
    // The bytes of the literal tokens are the file.
    Output o;
    // One state serves all buffers of a transfer, as it carries the progress from one to the next.
    // Only the last result is kept, but an end reported too early would still be noticed, because
    // receive throws for a buffer that follows the end.
    Transfer::receiveState st{static_cast<t>(c.length)};
    t got = 0;
    bool ended = false;
    for (const auto& b : col.buffers)
      ended = Transfer::receive(
          o.out, st, [&](t n) { got += n; }, instr(b));
    EXPECT_TRUE(ended);
    EXPECT_EQ(o.text(), data);
    EXPECT_EQ(got, static_cast<t>(c.length));
  }
}

TEST(TransferTokens, SendStopsAtLengthOrEnd) {
  std::string data = randomData(20000, 4);
  // The three lengths are below, equal to and above the file's 20,000 bytes. In the last case the
  // file runs out first, yet the end token is still sent and the receiver accepts less than was
  // announced.
  for (t announced : {t(5000), t(20000), t(30000)}) {
    Collector col;
    finish(Transfer::send(inOf(data), announced, col.progress(), col.transmit()));
    Output o;
    Transfer::receiveState st{announced};
    bool ended = false;
    for (const auto& b : col.buffers)
      ended = Transfer::receive(
          o.out, st, [](t) {}, instr(b));
    EXPECT_TRUE(ended);
    EXPECT_EQ(o.text(), data.substr(0, static_cast<std::size_t>(announced)));
  }
}

// Runs block references alone through a queue and returns the tokens of each buffer. Progress must
// count blockSize for each block queued, whether or not it was merged into a run.
std::vector<std::vector<Tok>> queueBlocks(const std::vector<int>& blocks, int blockSize = 700) {
  Collector col;
  auto q = Transfer::makeQueue(blockSize, col.progress(), col.transmit());
  for (int b : blocks) finish(Transfer::queueToken(q, Transfer::TokenBlock{b}));
  finish(Transfer::queueToken(q, Transfer::TokenEnd{}));
  finish(Transfer::flushQueue(q, true));
  EXPECT_EQ(col.progressed, static_cast<t>(blocks.size()) * blockSize);
  std::vector<std::vector<Tok>> v;
  for (const auto& b : col.buffers) v.push_back(parse(b));
  return v;
}

TEST(TransferTokens, BlockRunsMerge) {
  using V = std::vector<std::vector<Tok>>;
  // The parentheses around V{...} keep the macro from taking the commas inside the braces as
  // argument separators. A run grows only when the next block is the one right after it, so 5, 7
  // and 7, 6 stay separate tokens.
  EXPECT_EQ(queueBlocks({5, 6, 7}), (V{{{'B', 5, 3}, {'E'}}}));
  EXPECT_EQ(queueBlocks({5, 7}), (V{{{'B', 5, 1}, {'B', 7, 1}, {'E'}}}));
  EXPECT_EQ(queueBlocks({7, 6}), (V{{{'B', 7, 1}, {'B', 6, 1}, {'E'}}}));
  // The count field is one byte, so a run stops at 255 blocks: 300 consecutive blocks become 255
  // from block 0 and 45 from block 255.
  std::vector<int> run(300);
  for (int i = 0; i < 300; ++i) run[i] = i;
  EXPECT_EQ(queueBlocks(run), (V{{{'B', 0, 255}, {'B', 255, 45}, {'E'}}}));
  // The highest block number that fits the three-byte field.
  EXPECT_EQ(queueBlocks({(1 << 24) - 1}), (V{{{'B', (1 << 24) - 1, 1}, {'E'}}}));
}

// Merging never crosses a buffer: a run cut by a full buffer starts anew,
// and a literal piece is split across the boundary.
TEST(TransferTokens, MergingStopsAtBufferBoundary) {
  Collector col;
  auto q = Transfer::makeQueue(700, col.progress(), col.transmit());
  std::string lit = randomData(65500 - 3 - 5 - 2, 5);  // leaves exactly 2 bytes free
  finish(Transfer::queueToken(q, Transfer::TokenBlock{9}));
  finish(Transfer::queueToken(q, Transfer::TokenString{lit}));
  // 5 bytes for the block token, 3 for the literal's header and 65,490 literal bytes make 65,498
  // of 65,500.
  EXPECT_EQ(q->pos, 65498u);
  // A blocks token does not fit in the 2 bytes left: the buffer goes, and
  // the run and the literal after it start the next one.
  finish(Transfer::queueToken(q, Transfer::TokenBlock{3}));
  finish(Transfer::queueToken(q, Transfer::TokenBlock{4}));
  finish(Transfer::queueToken(q, Transfer::TokenString{"abcdef"}));
  finish(Transfer::queueToken(q, Transfer::TokenEnd{}));
  finish(Transfer::flushQueue(q, true));
  ASSERT_EQ(col.buffers.size(), 2u);
  EXPECT_EQ(parse(col.buffers[0]), (std::vector<Tok>{{'B', 9, 1}, {'S', long(lit.size())}}));
  EXPECT_EQ(parse(col.buffers[1]), (std::vector<Tok>{{'B', 3, 2}, {'S', 6}, {'E'}}));
  // The literal's text starts after the 5-byte block token and its own 3-byte header, at offset 8.
  EXPECT_EQ(col.buffers[1].substr(8, 6), "abcdef");

  Collector c2;
  auto q2 = Transfer::makeQueue(0, c2.progress(), c2.transmit());
  // The first piece uses 65,495 + 3 = 65,498 bytes. A new literal token would not fit in the 2
  // left, but bytes can be added to the open one: it takes 2 bytes of b and grows to 65,497, and
  // the other 8 bytes start the next buffer.
  std::string a = randomData(65495, 6), b = randomData(10, 7);
  finish(Transfer::queueToken(q2, Transfer::TokenString{a}));
  finish(Transfer::queueToken(q2, Transfer::TokenString{b}));
  finish(Transfer::flushQueue(q2, true));
  ASSERT_EQ(c2.buffers.size(), 2u);
  EXPECT_EQ(parse(c2.buffers[0]), (std::vector<Tok>{{'S', 65497}}));
  EXPECT_EQ(parse(c2.buffers[1]), (std::vector<Tok>{{'S', 8}}));
  EXPECT_EQ(c2.buffers[0].substr(3) + c2.buffers[1].substr(3), a + b);
}

// The queue waits for transmit before it reuses its buffer.
TEST(TransferTokens, QueueWaitsForTransmit) {
  std::vector<Lwt::thread<void>> pending;
  std::vector<std::string> seen;
  std::string data = randomData(150000, 8);
  auto th = Transfer::send(
      inOf(data), static_cast<t>(data.size()), [](t) {},
      [&](Transfer::transferInstruction ti) {
        seen.push_back(Bytearray::sub(ti.buffer, 0, static_cast<std::ptrdiff_t>(ti.length)));
        // A new thread that stays asleep until the loop below wakes it. The returned copy and the
        // one kept in the vector stand for the same thread, so waking the kept one lets the sender
        // go on.
        pending.emplace_back();
        return pending.back();
      });
  // Each wakeup lets the sender run as far as its next transmit, so exactly one more buffer may
  // have appeared by then; two would mean the queue did not wait. The limit of 10 rounds ends the
  // loop even if the sender never finishes.
  for (std::size_t i = 0; i < 10 && th.isSleeping(); ++i) {
    ASSERT_EQ(pending.size(), i + 1);
    Lwt::wakeup(pending.back());
  }
  finish(th);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(parse(seen[0]), (std::vector<Tok>{{'S', 65497}}));
  EXPECT_EQ(parse(seen[1]), (std::vector<Tok>{{'S', 65497}}));
  // 150,000 - 2 * 65,497 = 19,006 bytes remain for the third buffer, together with the end token.
  EXPECT_EQ(parse(seen[2]), (std::vector<Tok>{{'S', 150000 - 2 * 65497}, {'E'}}));
}

// ---- Literal receiving, hostile input ------------------------------------------

TEST(TransferReceive, EndsAndContinues) {
  Output o;
  Transfer::receiveState st{10};
  // The literal is written in two parts because a hex escape takes in every hex digit that
  // follows, and a, b and c are hex digits. The explicit length is needed since the string
  // contains a zero byte, at which it would otherwise stop. Both hold for the similar buffers
  // below.
  EXPECT_FALSE(Transfer::receive(
      o.out, st, [](t) {},
      instr(std::string("S\x03\x00"
                        "abc",
                        6))));
  // An empty buffer is no error and does not end the transfer.
  EXPECT_FALSE(Transfer::receive(
      o.out, st, [](t) {}, instr("")));
  // Bytes after the end token are ignored, and ending at 5 of the 10 announced bytes is accepted:
  // the announced length is an upper limit.
  EXPECT_TRUE(Transfer::receive(
      o.out, st, [](t) {},
      instr(std::string("S\x02\x00"
                        "deEjunk",
                        10))));
  EXPECT_EQ(o.text(), "abcde");
  // A slice of a larger buffer.
  Output o2;
  Transfer::receiveState st2{10};
  // The slice covers only S 01 00 z E. The x and y bytes around it would fail as unknown tokens if
  // the offset or the length were not respected.
  Transfer::transferInstruction ti{Bytearray::of_string(std::string("xxS\x01\x00zEyy", 9)), 2, 5};
  EXPECT_TRUE(Transfer::receive(
      o2.out, st2, [](t) {}, ti));
  EXPECT_EQ(o2.text(), "z");
}

TEST(TransferReceive, HostileBuffersFail) {
  struct Case {
    const char* name;
    std::string bytes;
    t announced;
  };
  // Each buffer breaks one rule. A block reference has no meaning here, as a literal transfer has
  // no old file. The cut length has one of its two bytes, the literal past the buffer claims 5
  // bytes where 3 follow, and the last one carries 5 bytes when 4 were announced.
  const std::vector<Case> cases = {
      {"blocks token", std::string("B\x00\x00\x00\x01", 5), 1000},
      {"unknown byte", "X", 1000},
      {"cut length", "S\x05", 1000},
      {"literal past the buffer",
       std::string("S\x05\x00"
                   "abc",
                   6),
       1000},
      {"longer than announced",
       std::string("S\x05\x00"
                   "abcdeE",
                   9),
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output o;
    Transfer::receiveState st{c.announced};
    EXPECT_THROW(Transfer::receive(
                     o.out, st, [](t) {}, instr(c.bytes)),
                 Util::Transient);
  }
  Output o;
  Transfer::receiveState st{10};
  // The slice starts at 1 and ends at 2 in a buffer of one byte.
  Transfer::transferInstruction outside{Bytearray::of_string("E"), 1, 1};
  EXPECT_THROW(Transfer::receive(
                   o.out, st, [](t) {}, outside),
               Util::Transient);
  // No sound sender makes a buffer longer than the queue's.
  std::string big = "S" + std::string(Transfer::kBufferSize, 'x');
  EXPECT_THROW(Transfer::receive(
                   o.out, st, [](t) {}, instr(big)),
               Util::Transient);
  // The same state still takes a good end token after two refused buffers, which shows that
  // neither was counted as the end. Only then does a second end token fail.
  EXPECT_TRUE(Transfer::receive(
      o.out, st, [](t) {}, instr("E")));
  EXPECT_THROW(Transfer::receive(
                   o.out, st, [](t) {}, instr("E")),
               Util::Transient);
}

// ---- Sizes ---------------------------------------------------------------------

TEST(TransferRsync, SizeRules) {
  struct Case {
    t lNew, lOld;
    int blockSize, blockCount, checksumSize;
  };
  // The block size follows the old file: the square root of its length, kept between 700 and
  // 131,072. So 1,000,000 bytes give 1,000, while 10,000 would give 100 and are raised to 700.
  // Only whole blocks count: 10,000 / 700 gives 14. The checksum size depends on both lengths, as
  // the rows that share an old length of 1,000,000 show: 4 bytes against 2.
  const std::vector<Case> cases = {
      {1000000, 1000000, 1000, 1000, 4},
      {10000, 10000, 700, 14, 3},
      {701, 701, 700, 1, 2},
      // Empty files: the product is clamped before the logarithm.
      {0, 0, 700, 0, 2},
      {0, 1000000, 1000, 1000, 2},
      {1000000, 0, 700, 0, 2},
      {t(1) << 40, t(1) << 40, 131072, 1 << 23, 8},
      // Above 131,072^2 bytes blocks stay at the largest size and their
      // count at 2^24.
      {t(1) << 45, t(1) << 45, 131072, 1 << 24, 10},
      {t(1) << 62, t(1) << 62, 131072, 1 << 24, 14},
      // A damaged (negative) size is treated as empty.
      {-5, -5, 700, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lNew << "/" << c.lOld);
    R::sizes_t s = R::sizes(c.lNew, c.lOld);
    EXPECT_EQ(s.blockSize, c.blockSize);
    EXPECT_EQ(s.blockCount, c.blockCount);
    EXPECT_EQ(s.checksumSize, c.checksumSize);
    // Each block takes its strong checksum plus 4 bytes for the weak one; for 10,000 bytes that is
    // 14 * (3 + 4) = 98.
    EXPECT_EQ(R::memoryFootprint(c.lNew, c.lOld),
              static_cast<std::int64_t>(c.blockCount) * (c.checksumSize + 4));
  }
  // A file must be longer than the smallest block before a delta is considered, so 700 is still
  // below the threshold.
  EXPECT_FALSE(R::aboveRsyncThreshold(700));
  EXPECT_TRUE(R::aboveRsyncThreshold(701));
  EXPECT_FALSE(R::aboveRsyncThreshold(0));
}

TEST(TransferRsync, PreprocessSignsWholeBlocks) {
  std::string old = randomData(10000, 9);
  auto in = inOf(old);
  auto [s, bs] = R::rsyncPreprocess(*in, 10000, 10000);
  EXPECT_EQ(bs, 700);
  EXPECT_EQ(s.blockSize, 700);
  EXPECT_EQ(s.blockCount, 14);
  EXPECT_EQ(s.checksumSize, 3);
  ASSERT_EQ(s.weakChecksum.values.size(), 14u);
  ASSERT_EQ(s.strongChecksum.length(), 14u * 3);
  for (int k = 0; k < 14; ++k) {
    Checksum::t r = Checksum::substring(old, static_cast<std::size_t>(k) * 700, 700);
    // The weak checksum has 31 bits but is stored in a signed 32-bit value, so the mask removes
    // the top bit before comparing.
    EXPECT_EQ(static_cast<std::uint32_t>(s.weakChecksum.values[k]) & 0x7fffffff, r);
    // Bit 31 repeats bit 30.
    EXPECT_EQ(s.weakChecksum.values[k] < 0, (r & 0x40000000) != 0);
    // Strong checksums lie one after another without separators, each cut to checksumSize bytes:
    // block 2 has bytes 6 to 8.
    EXPECT_EQ(Bytearray::sub(s.strongChecksum, k * 3, 3),
              Digest::string(old.substr(static_cast<std::size_t>(k) * 700, 700)).substr(0, 3));
  }
  // A file that shrank since it was measured announces only its blocks.
  auto small = inOf(old.substr(0, 2000));
  // 2,000 bytes hold two whole blocks of 700, and the other 600 bytes go unsigned. The checksum
  // size still comes from the lengths passed in, hence 2 * 3 = 6 strong bytes.
  auto [s2, bs2] = R::rsyncPreprocess(*small, 10000, 10000);
  EXPECT_EQ(bs2, 700);
  EXPECT_EQ(s2.blockCount, 2);
  EXPECT_EQ(s2.weakChecksum.values.size(), 2u);
  EXPECT_EQ(s2.strongChecksum.length(), 6u);
}

// ---- Delta round trips -----------------------------------------------------------

struct Delta {
  std::string out;
  std::vector<Tok> tokens;
  std::size_t bytes = 0;  // token bytes sent
  // Bytes reported by the source's progress callback and by the destination's; both should reach
  // the new file's length.
  t progressed = 0, applied = 0;
  int blockSize = 0;
};

// Preprocess, the signatures through the generic encoding as on the wire,
// compression and decompression of each buffer.
Delta delta(const std::string& oldD, const std::string& newD, t lNew = -1) {
  // A negative length means the new file's real size. Tests pass another value to imitate a file
  // that changed after it was measured.
  if (lNew < 0) lNew = static_cast<t>(newD.size());
  Delta d;
  auto oldIn = inOf(oldD);
  auto [sigs, bs] = R::rsyncPreprocess(*oldIn, lNew, static_cast<t>(oldD.size()));
  d.blockSize = bs;
  auto wire =
      Bytearray::unmarshal<R::blockSignatures>(Bytearray::marshal(sigs, Marshal::Sharing::Off), 0);
  Collector col;
  finish(R::rsyncCompress(std::make_shared<const R::blockSignatures>(std::move(wire)), inOf(newD),
                          lNew, col.progress(), col.transmit()));
  d.progressed = col.progressed;
  Output o;
  R::decompressState st = R::makeDecompressState(sigs, lNew);
  for (std::size_t i = 0; i < col.buffers.size(); ++i) {
    d.bytes += col.buffers[i].size();
    for (const Tok& k : parse(col.buffers[i])) d.tokens.push_back(k);
    bool end = R::rsyncDecompress(
        st, *oldIn, o.out, [&](t n) { d.applied += n; }, instr(col.buffers[i]));
    // Only the last buffer may report the end: an earlier one would mean tokens after the end, and
    // none at all an unfinished file.
    EXPECT_EQ(end, i + 1 == col.buffers.size());
  }
  d.out = o.text();
  return d;
}

std::size_t literalBytes(const Delta& d) {
  std::size_t n = 0;
  for (const Tok& k : d.tokens)
    if (k.kind == 'S') n += static_cast<std::size_t>(k.a);
  return n;
}

TEST(TransferRsync, IdenticalFileIsBlockReferencesOnly) {
  // 1,000 distinct blocks of 1,000 bytes, no unsigned tail.
  std::string f = randomData(1000 * 1000, 10);
  Delta d = delta(f, f);
  EXPECT_EQ(d.out, f);
  EXPECT_EQ(d.blockSize, 1000);
  std::vector<Tok> want;
  // The expected runs start at 0, 255, 510 and 765; the last has 1000 - 765 = 235 blocks.
  for (int b = 0; b < 1000; b += 255) want.push_back({'B', b, std::min(255, 1000 - b)});
  want.push_back({'E'});
  EXPECT_EQ(d.tokens, want);
  EXPECT_EQ(d.progressed, t(f.size()));
  EXPECT_EQ(d.applied, t(f.size()));
}

TEST(TransferRsync, SmallFilesTokenKinds) {
  // Shorter than a block: one literal with every byte.
  std::string old = randomData(10000, 11);
  std::string small = randomData(699, 12);
  Delta d = delta(old, small);
  EXPECT_EQ(d.out, small);
  EXPECT_EQ(d.tokens, (std::vector<Tok>{{'S', 699}, {'E'}}));

  // 701 bytes over 701: one block and one literal byte.
  std::string o701 = randomData(701, 13);
  Delta d2 = delta(o701, o701);
  EXPECT_EQ(d2.out, o701);
  EXPECT_EQ(d2.tokens, (std::vector<Tok>{{'B', 0, 1}, {'S', 1}, {'E'}}));

  // 10 KB, the last 200 bytes unsigned.
  Delta d3 = delta(old, old);
  EXPECT_EQ(d3.out, old);
  // 14 blocks of 700 cover 9,800 bytes. The last 200 have no signature to match, so they are sent
  // as a literal even though the files are equal.
  EXPECT_EQ(d3.tokens, (std::vector<Tok>{{'B', 0, 14}, {'S', 200}, {'E'}}));

  // Two equal old blocks: the higher-numbered one is referred to.
  std::string twice = std::string(700, 'q') + std::string(700, 'q');
  Delta d4 = delta(twice, std::string(700, 'q'));
  EXPECT_EQ(d4.tokens, (std::vector<Tok>{{'B', 1, 1}, {'E'}}));

  // A 1-byte insert into 10 KB: the blocks before it, a literal of the block
  // it falls in plus one byte, the blocks after it, the unsigned tail.
  std::string ins = old.substr(0, 5000) + "!" + old.substr(5000);
  // Byte 5,000 lies in block 7, which spans 4,900 to 5,599. That block no longer matches, so its
  // 700 bytes and the inserted one go as a literal of 701, and matching resumes at block 8, now
  // shifted by one.
  Delta d5 = delta(old, ins);
  EXPECT_EQ(d5.out, ins);
  EXPECT_EQ(d5.tokens, (std::vector<Tok>{{'B', 0, 7}, {'S', 701}, {'B', 8, 6}, {'S', 200}, {'E'}}));
}

std::string editEveryMegabyte(std::string s, unsigned seed) {
  std::mt19937 g(seed);
  for (std::size_t mb = 0; mb < s.size(); mb += 1 << 20) {
    std::size_t span = std::min<std::size_t>(1 << 20, s.size() - mb);
    // A last piece of 4,096 bytes or less is left alone: the modulus below would be zero or wrap
    // around.
    if (span <= 4096) break;
    // Keeps the whole edit inside its own megabyte, so edits never overlap and their number is
    // known.
    std::size_t at = mb + g() % (span - 4096);
    std::string e = randomData(4096, g());
    // Replaces as many bytes as it removes, so the size of s and the positions of the later
    // megabytes do not change.
    s.replace(at, 4096, e);
  }
  return s;
}

TEST(TransferRsync, RoundTrips) {
  const std::string mb = randomData(1 << 20, 20);
  std::string repetitive;
  while (repetitive.size() < (1 << 20)) repetitive += "abcdefghijklmnopqrstuvwxyz0123456789";
  struct Case {
    const char* name;
    std::string oldD, newD;
    std::size_t maxLiteral;  // literal bytes a sound search needs at most
  };
  // An old file of 2^20 bytes has blocks of 1,024. An insert then costs at most one block plus the
  // new byte, 1,025, and an edit its own bytes plus a partial block on either side. For the shrunk
  // file, the cut leaves 992 bytes before 300,000 and 416 after 700,000 outside whole blocks,
  // 1,408 in all and below the limit of 2,048.
  const std::vector<Case> cases = {
      {"identical 1 MB", mb, mb, 0},
      {"1 MB appended", mb, mb + randomData(1 << 20, 21), (1 << 20) + 1024},
      {"1-byte insert", mb, mb.substr(0, 500000) + "x" + mb.substr(500000), 1025},
      {"4 KB edited per MB", mb, editEveryMegabyte(mb, 22), 4096 + 2 * 1024},
      {"all new", mb, randomData(1 << 20, 23), 1 << 20},
      {"zeros", std::string(1 << 20, '\0'), std::string((1 << 20) + 12345, '\0'), 1024},
      {"repetitive", repetitive, repetitive.substr(7) + repetitive.substr(0, 999), 2048},
      {"shrunk", mb, mb.substr(0, 300000) + mb.substr(700000), 2 * 1024},
      {"701 B", randomData(701, 24), randomData(701, 25), 701},
      {"10 KB", randomData(10000, 26), randomData(10000, 27), 10000},
      {"empty new", mb, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delta d = delta(c.oldD, c.newD);
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes instead of a megabyte of
    // data.
    EXPECT_TRUE(d.out == c.newD) << d.out.size() << " bytes for " << c.newD.size();
    EXPECT_LE(literalBytes(d), c.maxLiteral);
    EXPECT_EQ(d.progressed, t(c.newD.size()));
    EXPECT_EQ(d.applied, t(c.newD.size()));
    // Must stop the test here, as back() on an empty vector is undefined.
    ASSERT_FALSE(d.tokens.empty());
    EXPECT_EQ(d.tokens.back().kind, 'E');
  }
}

// The new file is read up to the length measured before, whatever it is now.
TEST(TransferRsync, NewFileChangedSinceMeasured) {
  std::string old = randomData(50000, 30);
  std::string grown = old + randomData(5000, 31);
  EXPECT_EQ(delta(old, grown, 50000).out, old);
  std::string shrunk = old.substr(0, 20000);
  // The source reaches the end of the file at 20,000 of 50,000 bytes and must still close the
  // stream with an end token, so that the destination gets the shorter file and does not wait for
  // more.
  Delta d = delta(old, shrunk, 50000);
  EXPECT_EQ(d.out, shrunk);
  EXPECT_EQ(d.tokens.back().kind, 'E');
}

// Release builds only: too slow under the sanitizers. The benchmark runs
// the same case against a reference program.
TEST(TransferRsync, HundredMegabytes) {
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
  GTEST_SKIP() << "release builds only";
#else
  std::string f = randomData(100 << 20, 40);
  std::string ins = f.substr(0, 50 << 20) + "x" + f.substr(50 << 20);
  Delta d = delta(f, ins);
  EXPECT_TRUE(d.out == ins);
  // The square root of 100 MB gives blocks of 10,240 bytes; the limit is one such block plus the
  // inserted byte.
  EXPECT_LE(literalBytes(d), 10241u);
  std::string edited = editEveryMegabyte(f, 41);
  EXPECT_TRUE(delta(f, edited).out == edited);
  std::string appended = f + randomData(1 << 20, 42);
  EXPECT_TRUE(delta(f, appended).out == appended);
#endif
}

// Every trace line of a transfer formats (a bad format would fail the
// transfer only while tracing).
TEST(TransferRsync, TracedTransfer) {
  const std::vector<std::string> cats = {"rsync", "rsynclog", "rsynctoken", "generic"};
  for (const auto& c : cats) Trace::enable(c, true);
  std::string old = randomData(10000, 80);
  std::string neu = old.substr(0, 3000) + "new bytes" + old.substr(3000);
  Delta d = delta(old, neu);
  Collector col;
  finish(Transfer::send(inOf(neu), t(neu.size()), col.progress(), col.transmit()));
  Output o;
  Transfer::receiveState st{t(neu.size())};
  bool ended = false;
  for (const auto& b : col.buffers)
    ended = Transfer::receive(
        o.out, st, [](t) {}, instr(b));
  // The trace switches are global, so they are turned off before the checks and later tests run
  // without tracing.
  for (const auto& c : cats) Trace::enable(c, false);
  EXPECT_EQ(d.out, neu);
  EXPECT_TRUE(ended);
  EXPECT_EQ(o.text(), neu);
}

// ---- Hostile signatures and tokens -----------------------------------------------

R::blockSignatures goodSignatures(const std::string& old) {
  auto in = inOf(old);
  return R::rsyncPreprocess(*in, t(old.size()), t(old.size())).first;
}

TEST(TransferRsync, HostileSignaturesFail) {
  const R::blockSignatures good = goodSignatures(randomData(10000, 50));
  struct Case {
    const char* name;
    std::function<void(R::blockSignatures&)> spoil;
  };
  // Every case changes a copy of signatures that hold 14 blocks, 14 weak checksums and 42 strong
  // bytes. The values lie just outside the accepted ranges: block sizes 700 to 131,072, checksum
  // sizes 2 to 16, at most 2^24 blocks.
  const std::vector<Case> cases = {
      {"block size 0", [](auto& s) { s.blockSize = 0; }},
      {"block size 699", [](auto& s) { s.blockSize = 699; }},
      {"block size 131,073", [](auto& s) { s.blockSize = 131073; }},
      {"negative block size", [](auto& s) { s.blockSize = -700; }},
      {"checksum size 1", [](auto& s) { s.checksumSize = 1; }},
      {"checksum size 17", [](auto& s) { s.checksumSize = 17; }},
      {"more blocks than weak checksums", [](auto& s) { s.weakChecksum.values.pop_back(); }},
      {"more blocks than strong checksums",
       [](auto& s) { s.strongChecksum = Bytearray::create(s.strongChecksum.length() - 1); }},
      {"negative block count", [](auto& s) { s.blockCount = -1; }},
      {"block count above 2^24", [](auto& s) { s.blockCount = (1 << 24) + 1; }},
      {"overflowing strong size",
       [](auto& s) {
         // Neither value breaks its own limit, but together they call for 2^28 strong bytes where
         // 42 are held, so they are refused only by comparing with the arrays' real lengths.
         s.blockCount = 1 << 24;
         s.checksumSize = 16;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R::blockSignatures s = good;
    c.spoil(s);
    EXPECT_THROW(R::checkSignatures(s), Util::Transient);
    Collector col;
    auto th = R::rsyncCompress(std::make_shared<const R::blockSignatures>(s),
                               inOf(randomData(5000, 51)), 5000, col.progress(), col.transmit());
    // The refusal arrives as a failed thread and not as an exception from the call itself; polling
    // rethrows it. No buffer may have gone out, so the check has to come before any sending.
    ASSERT_TRUE(th.isFailed());
    EXPECT_THROW(Lwt::poll(th), Util::Transient);
    EXPECT_TRUE(col.buffers.empty());
  }
  // The numbers in the message are the block count against the weak checksums present, 14 and 13,
  // then the strong bytes needed against those present, 14 * 3 = 42 and 42.
  TestSupport::expectFailure<Util::Transient>(
      [&] {
        R::blockSignatures s = good;
        s.weakChecksum.values.pop_back();
        R::checkSignatures(s);
      },
      "Internal error during rsync transfer (compression), please report: 14 13 - 42 42");
  // Signatures whose weak checksums use all 32 bits still index safely.
  R::blockSignatures wild = good;
  // The value is negative as a signed integer, so using it unmasked as an index would point before
  // a table. All 14 blocks share it, which also puts them in one collision group.
  for (auto& w : wild.weakChecksum.values) w = static_cast<std::int32_t>(0xfedcba98);
  Collector col;
  finish(R::rsyncCompress(std::make_shared<const R::blockSignatures>(wild),
                          inOf(randomData(5000, 52)), 5000, col.progress(), col.transmit()));
}

TEST(TransferRsync, HostileTokensFail) {
  const std::string old = randomData(10000, 60);  // 14 blocks of 700
  const R::blockSignatures sigs = goodSignatures(old);
  // Builds a block token by hand, low byte first, because the queue would not produce the bad ones
  // needed here, such as a count of 0.
  auto b = [](int first, int count) {
    std::string s = "B";
    s += static_cast<char>(first & 0xff);
    s += static_cast<char>((first >> 8) & 0xff);
    s += static_cast<char>((first >> 16) & 0xff);
    s += static_cast<char>(count);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    t announced;
  };
  // Valid blocks are 0 to 13, so 14 is the first bad index, and a run of 5 from block 10 would
  // reach block 14. The length cases miss by one byte: two blocks are 1,400 bytes against 1,399, a
  // literal has 3 against 2, and a block plus one byte makes 701 against 700, which only a running
  // total can catch.
  const std::vector<Case> cases = {
      {"block index at the count", b(14, 1), 100000},
      {"block index far beyond", b(0xffffff, 255), 100000},
      {"run past the count", b(10, 5), 100000},
      {"a run of no block", b(3, 0), 100000},
      {"cut blocks token", "B\x01\x00", 100000},
      {"literal past the buffer",
       std::string("S\xff\xff"
                   "abc",
                   6),
       100000},
      {"cut literal length", "S", 100000},
      {"unknown token", "Z", 100000},
      {"blocks longer than announced", b(0, 2), 1399},
      {"literal longer than announced",
       std::string("S\x03\x00"
                   "abc",
                   6),
       2},
      {"sum longer than announced",
       b(0, 1) + std::string("S\x01\x00"
                             "a",
                             4),
       700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto oldIn = inOf(old);
    Output o;
    R::decompressState st = R::makeDecompressState(sigs, c.announced);
    EXPECT_THROW(R::rsyncDecompress(
                     st, *oldIn, o.out, [](t) {}, instr(c.bytes)),
                 Util::Transient);
    // A failing buffer may already have written some valid tokens, but what came out must stay
    // within the announced length.
    EXPECT_LE(t(o.text().size()), c.announced);
  }
  // A block size outside the limits never reaches the copy loop.
  for (int bs : {0, 699, 131073}) {
    auto oldIn = inOf(old);
    Output o;
    R::decompressState st = R::makeDecompressState(sigs, 100000);
    // Changed after the state was made from good signatures, so the refusal has to come from
    // rsyncDecompress. The token itself, one copy of block 0, is valid.
    st.blockSize = bs;
    EXPECT_THROW(R::rsyncDecompress(
                     st, *oldIn, o.out, [](t) {}, instr(b(0, 1))),
                 Util::Transient);
  }
  // An old file shorter than its signature (it changed meanwhile): the
  // copy fails instead of inventing bytes.
  {
    // Block 4 spans bytes 2,800 to 3,499, of which this file has only the first 200.
    auto oldIn = inOf(old.substr(0, 3000));
    Output o;
    R::decompressState st = R::makeDecompressState(sigs, 100000);
    EXPECT_THROW(R::rsyncDecompress(
                     st, *oldIn, o.out, [](t) {}, instr(b(4, 1))),
                 Util::Transient);
  }
  // Nothing is accepted after the end token.
  {
    auto oldIn = inOf(old);
    Output o;
    R::decompressState st = R::makeDecompressState(sigs, 100000);
    // Block 13 is the last valid one. The text after the end token is ignored within the same
    // buffer, but the state remembers the end, so a further buffer fails even if it holds just
    // another end token.
    EXPECT_TRUE(R::rsyncDecompress(
        st, *oldIn, o.out, [](t) {}, instr(b(13, 1) + "Egarbage")));
    EXPECT_EQ(o.text(), old.substr(13 * 700, 700));
    EXPECT_THROW(R::rsyncDecompress(
                     st, *oldIn, o.out, [](t) {}, instr("E")),
                 Util::Transient);
  }
  // Exactly the announced length is fine; blocks in any order.
  {
    auto oldIn = inOf(old);
    Output o;
    // Three blocks of 700 and a 3-byte literal, with nothing to spare. Block 5 comes before blocks
    // 0 and 1, so the old file must be positioned for each run instead of being read straight
    // through.
    R::decompressState st = R::makeDecompressState(sigs, 2103);
    t p = 0;
    EXPECT_TRUE(R::rsyncDecompress(
        st, *oldIn, o.out, [&](t n) { p += n; },
        instr(b(5, 1) + b(0, 2) +
              std::string("S\x03\x00"
                          "xyzE",
                          7))));
    EXPECT_EQ(o.text(), old.substr(3500, 700) + old.substr(0, 1400) + "xyz");
    EXPECT_EQ(p, 2103);
  }
}

// ---- Between two processes ------------------------------------------------------

void putFrame(Channel::Out& out, const std::string& s) {
  // The length goes first as four bytes, low byte first, which is the layout the child reads.
  std::uint32_t n = static_cast<std::uint32_t>(s.size());
  char h[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
               static_cast<char>(n >> 24)};
  out.output(std::string_view(h, 4));
  out.output(s);
}

// The destination here, the source in a child process, the signatures one
// way and the token buffers the other over its pipes.
TEST(TransferRsync, StreamBetweenProcesses) {
  PV_POSIX_ONLY("commands for the POSIX shell");
  namespace fs = std::filesystem;
  // The seed and a random number in the name keep test runs at the same time from sharing a
  // directory.
  fs::path dir =
      fs::temp_directory_path() /
      ("parivo-transfer-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
       "-" + std::to_string(std::random_device()()));
  fs::create_directories(dir);
  std::string old = randomData(3 << 20, 70);
  std::string neu =
      editEveryMegabyte(old.substr(0, 1 << 20) + "inserted" + old.substr(1 << 20), 71);
  std::string newPath = (dir / "new").string();
  // The stream is a temporary, destroyed at the end of this statement, so the file is written out
  // and closed before the child opens it. Binary mode keeps the bytes unchanged.
  std::ofstream(newPath, std::ios::binary) << neu;

  auto oldIn = inOf(old);
  auto [sigs, bs] = R::rsyncPreprocess(*oldIn, t(neu.size()), t(old.size()));
  // With exec the peer replaces the shell, so the exit status read below is the peer's own. Both
  // paths are quoted for the shell.
  auto c =
      System::ops().open_process_full("exec " + Putil::quotes(TRANSFER_PEER) + " " +
                                      Putil::quotes(newPath) + " " + std::to_string(neu.size()));
  putFrame(*c->in, Bytearray::to_string(Bytearray::marshal(sigs, Marshal::Sharing::Off)));
  // Pushes out what is still buffered and ends the child's input. Otherwise the child could wait
  // for the rest of the signatures while this side waits for its first buffer.
  c->in->close();
  Output o;
  R::decompressState st = R::makeDecompressState(sigs, t(neu.size()));
  bool ended = false;
  std::size_t received = 0, buffers = 0;
  while (!ended) {
    char h[4];
    c->out->reallyInput(h, 4);
    // Each byte passes through unsigned char because plain char may be signed, and a byte of 0x80
    // or more would then set all the higher bits. The top byte is widened to 32 unsigned bits
    // before its shift so that it cannot run into the sign bit.
    std::uint32_t n = static_cast<unsigned char>(h[0]) | (static_cast<unsigned char>(h[1]) << 8) |
                      (static_cast<unsigned char>(h[2]) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(h[3])) << 24);
    // Checked before n bytes are read, so a broken length stops the test instead of causing a huge
    // allocation.
    ASSERT_LE(n, Transfer::kBufferSize);
    std::string b = c->out->reallyInputString(n);
    received += n;
    ++buffers;
    ended = R::rsyncDecompress(
        st, *oldIn, o.out, [](t) {}, instr(b));
  }
  std::string err;
  char ch[256];
  // Reads the child's error output until input returns 0 at its end. This has to happen before the
  // process is closed, which gives up c, and the text explains a nonzero exit code below.
  for (std::size_t k; (k = c->err->input(ch, sizeof ch)) > 0;) err.append(ch, k);
  System::ProcessStatus ps = System::ops().close_process_full(std::move(c));
  EXPECT_EQ(ps.kind, System::ProcessStatus::Kind::Exited);
  EXPECT_EQ(ps.code, 0) << err;
  EXPECT_TRUE(o.text() == neu);
  // Three edits of 4 KB and the insert: far less than the file went over.
  EXPECT_LT(received, 64u * 1024);
  EXPECT_GE(buffers, 1u);
  fs::remove_all(dir);
}

}  // namespace
