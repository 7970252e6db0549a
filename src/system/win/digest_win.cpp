// MD5 of our own: Debian has no libcrypto for the mingw toolchain. A direct
// transcription of the reference algorithm, checked against its published
// test suite in tests/system/digest_test.cpp.
#include <cstdint>
#include <cstring>

#include "system/digest.h"
#include "system/failure.h"

namespace Digest {

namespace {

// Hash state carried between feed calls: h is the chaining value and block holds the first used
// bytes of an unfinished 64-byte block. Bytes of block from used onward are meaningless, which is
// why it starts uninitialised. After each feed, used is below 64.
struct Md5State {
  std::uint32_t h[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  std::uint64_t bytes = 0;  // total length, modulo 2^64 as the format asks
  unsigned char block[64];
  std::size_t used = 0;
};

constexpr std::uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// c must lie in 1 to 31, as the entries of kS do: a shift by 32 would be undefined.
std::uint32_t rotl(std::uint32_t x, int c) {
  return (x << c) | (x >> (32 - c));
}

void compress(Md5State& s, const unsigned char* p) {
  std::uint32_t m[16];
  // Words are assembled byte by byte, low byte first, so the result depends on neither the host's
  // byte order nor the alignment of p.
  for (int i = 0; i < 16; i++)
    m[i] = std::uint32_t(p[4 * i]) | std::uint32_t(p[4 * i + 1]) << 8 |
           std::uint32_t(p[4 * i + 2]) << 16 | std::uint32_t(p[4 * i + 3]) << 24;
  std::uint32_t a = s.h[0], b = s.h[1], c = s.h[2], d = s.h[3];
  for (int i = 0; i < 64; i++) {
    std::uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each round visits all 16 words once in its own order: here i = 16, 17, 18 picks words 1,
      // 6, 11.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    std::uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kT[i] + m[g], kS[i]);
    a = t;
  }
  s.h[0] += a;
  s.h[1] += b;
  s.h[2] += c;
  s.h[3] += d;
}

// Tops up a partial block first, then compresses whole blocks straight from the input, and keeps
// the tail for the next call.
void feed(Md5State& s, const unsigned char* p, std::size_t n) {
  s.bytes += n;
  if (s.used > 0) {
    std::size_t k = std::min(n, 64 - s.used);
    std::memcpy(s.block + s.used, p, k);
    s.used += k;
    p += k;
    n -= k;
    if (s.used < 64) return;
    compress(s, s.block);
    s.used = 0;
  }
  for (; n >= 64; p += 64, n -= 64) compress(s, p);
  std::memcpy(s.block, p, n);
  s.used = n;
}

}  // namespace

Md5::Md5() : ctx_(new Md5State) {}

Md5::~Md5() {
  delete static_cast<Md5State*>(ctx_);
}

void Md5::update(const void* p, std::size_t n) {
  PV_ASSERT(!done_);
  if (n > 0) feed(*static_cast<Md5State*>(ctx_), static_cast<const unsigned char*>(p), n);
}

std::string Md5::finish() {
  PV_ASSERT(!done_);
  done_ = true;
  Md5State& s = *static_cast<Md5State*>(ctx_);
  // Taken before the padding goes in, because feed counts padding bytes too.
  std::uint64_t bits = s.bytes * 8;
  unsigned char pad[72] = {0x80};
  // Padding leaves exactly 8 bytes of a block for the length. With used = 3 it is 53 bytes (3 + 53
  // + 8 = 64); with used = 60 it is 60, spilling into a second block (60 + 60 + 8 = 128). The
  // longest is 64, at used = 56, so pad is large enough.
  std::size_t padLen = s.used < 56 ? 56 - s.used : 120 - s.used;
  unsigned char len[8];
  for (int i = 0; i < 8; i++) len[i] = static_cast<unsigned char>(bits >> (8 * i));
  feed(s, pad, padLen);
  feed(s, len, 8);
  PV_ASSERT(s.used == 0);
  std::string out(16, '\0');
  // The digest is the four words in order, low byte first.
  for (int i = 0; i < 16; i++) out[i] = static_cast<char>(s.h[i / 4] >> (8 * (i % 4)));
  return out;
}

}  // namespace Digest
