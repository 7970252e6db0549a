/*
 * Copies bytes between strings and buffers, and checks encoded values before they are decoded.
 * Offsets and lengths are signed, so that a negative one is refused instead of turning into a huge
 * size. The copying functions raise an invalid-argument failure on a bad range, prefix just
 * answers false, and checkBlock raises Marshal::Error for the unmarshal template that relies on
 * it.
 */
#include "bytearray.h"

#include <cstring>

#include "system/failure.h"

namespace Bytearray {

namespace {

// Whether [ofs, ofs + len) lies inside a sequence of n bytes.
bool inRange(std::ptrdiff_t ofs, std::ptrdiff_t len, std::size_t n) {
  // The offset is tested before it is subtracted, so n - ofs cannot wrap, and no sum is formed
  // that could overflow. With n = 10, offset 8 takes length 2 but not 3, and offset 10 takes only
  // length 0.
  return ofs >= 0 && len >= 0 && std::size_t(ofs) <= n && std::size_t(len) <= n - std::size_t(ofs);
}

}  // namespace

t::t() : s_(std::make_shared<std::string>()) {}

char t::get(std::ptrdiff_t i) const {
  if (i < 0 || std::size_t(i) >= length()) throw Failure::InvalidArgument("index out of bounds");
  return (*s_)[i];
}

void t::set(std::ptrdiff_t i, char c) {
  if (i < 0 || std::size_t(i) >= length()) throw Failure::InvalidArgument("index out of bounds");
  (*s_)[i] = c;
}

t create(std::size_t n) {
  return t(std::make_shared<std::string>(n, '\0'));
}

t adopt(std::string bytes) {
  return t(std::make_shared<std::string>(std::move(bytes)));
}

std::size_t length(const t& b) {
  return b.length();
}

std::string to_string(const t& b) {
  if (b.length() > kMaxStringLength) throw Failure::InvalidArgument("Bytearray.to_string");
  return std::string(reinterpret_cast<const char*>(b.data()), b.length());
}

t of_string(std::string_view s) {
  t b = create(s.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (!s.empty()) std::memcpy(b.data(), s.data(), s.size());
  return b;
}

std::string sub(const t& b, std::ptrdiff_t ofs, std::ptrdiff_t len) {
  if (!inRange(ofs, len, b.length()) || std::size_t(len) > kMaxStringLength)
    throw Failure::InvalidArgument("Bytearray.sub");
  return std::string(reinterpret_cast<const char*>(b.data()) + ofs, len);
}

void blit_from_string(std::string_view s, std::ptrdiff_t sofs, t& b, std::ptrdiff_t bofs,
                      std::ptrdiff_t len) {
  // Both ranges are checked before a byte is written, so a failure leaves the buffer as it was.
  if (!inRange(sofs, len, s.size()) || !inRange(bofs, len, b.length()))
    throw Failure::InvalidArgument("Bytearray.blit_from_string");
  if (len > 0) std::memcpy(b.data() + bofs, s.data() + sofs, len);
}

void blit_to_string(const t& b, std::ptrdiff_t bofs, std::string& s, std::ptrdiff_t sofs,
                    std::ptrdiff_t len) {
  if (!inRange(bofs, len, b.length()) || !inRange(sofs, len, s.size()))
    throw Failure::InvalidArgument("Bytearray.blit_to_string");
  if (len > 0) std::memcpy(s.data() + sofs, b.data() + bofs, len);
}

// True when the whole of a stands in b at ofs; an empty a matches at any offset from 0 to b's
// length.
bool prefix(const t& a, const t& b, std::ptrdiff_t ofs) {
  std::size_t la = a.length(), lb = b.length();
  if (ofs < 0 || std::size_t(ofs) > lb || la > lb - std::size_t(ofs)) return false;
  const unsigned char* p = a.data();
  const unsigned char* q = b.data() + ofs;
  for (std::size_t i = 0; i < la; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

Marshal::Header checkBlock(const t& b, std::ptrdiff_t ofs) {
  std::size_t n = b.length();
  // The size test comes first because the subtraction after it would wrap for a buffer shorter
  // than a header.
  if (ofs < 0 || n < Marshal::kHeaderSize || std::size_t(ofs) > n - Marshal::kHeaderSize)
    throw Marshal::Error("input_value_from_block: bad block length");
  Marshal::Header h = Marshal::parseHeader(b.data() + ofs);
  if (h.magic != Marshal::kMagic) throw Marshal::Error("input_value_from_block: bad object");
  // Only a value that runs past the end is refused; bytes left over after it are accepted.
  if (h.dataLength > n - Marshal::kHeaderSize - std::size_t(ofs))
    throw Marshal::Error("input_value_from_block: bad block length");
  return h;
}

void init() {}

}  // namespace Bytearray
