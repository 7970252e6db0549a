// Byte buffers for wire messages, token buffers and block signatures. A
// buffer's storage is allocated once and never moves, so the event loop may
// read into it or write from it while other work goes on; copies of a
// Bytearray::t share that storage, which lives as long as its last copy.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "pbase/marshal.h"

namespace Bytearray {

// Longest string the host can hold: 16,777,211 bytes on 32-bit hosts, far
// more on 64-bit ones, where a large message or block must not fail.
inline constexpr std::size_t kMaxStringLength =
    sizeof(void*) == 4 ? std::size_t(16777211) : std::size_t((1ull << 57) - 9);

class t {
 public:
  // An empty buffer.
  t();
  std::size_t length() const { return s_->size; }
  unsigned char* data() { return s_->bytes.get(); }
  const unsigned char* data() const { return s_->bytes.get(); }
  // Invalid-argument failure "index out of bounds" outside 0 .. length - 1.
  char get(std::ptrdiff_t i) const;
  void set(std::ptrdiff_t i, char c);

 private:
  // Allocated once at its final size and never reallocated.
  struct Storage {
    Marshal::Writer::Bytes bytes;
    std::size_t size;
  };
  explicit t(std::shared_ptr<Storage> s) : s_(std::move(s)) {}
  friend t create(std::size_t n);
  friend t adopt(Marshal::Writer::Bytes bytes, std::size_t size);
  std::shared_ptr<Storage> s_;
};

t create(std::size_t n);
std::size_t length(const t& b);
std::string to_string(const t& b);
t of_string(std::string_view s);
std::string sub(const t& b, std::ptrdiff_t ofs, std::ptrdiff_t len);
void blit_from_string(std::string_view s, std::ptrdiff_t sofs, t& b, std::ptrdiff_t bofs,
                      std::ptrdiff_t len);
void blit_to_string(const t& b, std::ptrdiff_t bofs, std::string& s, std::ptrdiff_t sofs,
                    std::ptrdiff_t len);
bool prefix(const t& a, const t& b, std::ptrdiff_t ofs);

// A buffer that takes over storage from std::malloc without copying it.
t adopt(Marshal::Writer::Bytes bytes, std::size_t size);

template <typename T>
t marshal(const T& v, Marshal::Sharing flags) {
  Marshal::Writer w(flags);
  w.write(v);
  std::size_t n;
  Marshal::Writer::Bytes bytes = w.finishBytes(n);
  return adopt(std::move(bytes), n);
}

// The header of the value at ofs, checked against the buffer.
Marshal::Header checkBlock(const t& b, std::ptrdiff_t ofs);
// costLimit: Marshal::Reader::limitCost.
template <typename T>
T unmarshal(const t& b, std::ptrdiff_t ofs,
            std::uint64_t costLimit = std::numeric_limits<std::uint64_t>::max()) {
  Marshal::Header h = checkBlock(b, ofs);
  return Marshal::decodeData<T>(b.data() + ofs + Marshal::kHeaderSize, h, costLimit);
}

void init();

}  // namespace Bytearray

// In the encoding a buffer is the one-dimensional "_bigarray" of bytes.
template <>
struct Marshal::Codec<Bytearray::t> {
  static void write(Writer& w, const Bytearray::t& b) {
    w.writeBigarrayBytes(b.data(), b.length());
  }
  static void read(Reader& r, Bytearray::t& b) { b = Bytearray::of_string(r.readBigarrayBytes()); }
};
