/*
 * Encodes values as a header followed by tagged items, and decodes them again from memory or from
 * a channel. Writer appends items to one growing buffer whose first bytes are kept free for the
 * header, which finish or finishBytes fills in once the lengths and counts are known. Reader takes
 * a parsed header and walks the data, either all in memory or through a window that refill moves
 * along the channel. Both sides count objects and sizes by the same rules, so a change to one
 * item's encoding or size must be made in both. Damaged input ends in an exception.
 */
#include "pbase/marshal.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "system/channel.h"

namespace Marshal {

namespace {

constexpr const char* kIllFormed = "input_value: ill-formed message";
constexpr const char* kTruncated = "input_value: truncated object";
constexpr const char* kUnknownCustom = "input_value: unknown custom block identifier";

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

// Sizes of the custom values in memory, in words of each host.
constexpr std::uint64_t customWords32(std::uint64_t bytes) {
  return 2 + (bytes + 3) / 4;
}
// Payload bytes are rounded up to whole words: 8 bytes take 2 + 15 / 8 = 3 words here and 2 + 11 /
// 4 = 4 words in the 32-bit count.
constexpr std::uint64_t customWords64(std::uint64_t bytes) {
  return 2 + (bytes + 7) / 8;
}
// These do not depend on the number of elements, which is why a bigarray adds the same 7 words to
// either size however long it is.
constexpr std::uint64_t kBigarrayBytes32 = (4 + 1) * 4;
constexpr std::uint64_t kBigarrayBytes64 = (4 + 1) * 8;

constexpr unsigned kKindInt32 = 6;
constexpr unsigned kKindUint8 = 3;
constexpr unsigned kMaxKind = 11;

}  // namespace

// The hash wraps at 32 bits, keeps the low 31 and reads them as a signed number, so results run
// from -2^30 to 2^30 - 1. "AB" gives 223 * 65 + 66 = 14561.
std::int64_t hashVariantName(std::string_view name) {
  std::uint32_t h = 0;
  for (unsigned char c : name) h = 223 * h + c;
  h &= 0x7FFFFFFF;
  std::int64_t r = h;
  if (r > 0x3FFFFFFF) r -= std::int64_t(1) << 31;
  return r;
}

// ---------------------------------------------------------------------------
// Writer

Writer::Writer(Sharing s) : sharing_(s == Sharing::On) {
  // Leaves room for the header, which patchHeader writes last.
  grow(kHeaderSize);
}

Writer::~Writer() {
  std::free(buf_);
}

void Writer::FreeDeleter::operator()(unsigned char* p) const {
  std::free(p);
}

// Most values written are small (a message's kind, an answer without a
// value): a first buffer of a few hundred bytes is taken from the
// allocator's small-size caches, and a large value doubles its way up.
constexpr std::size_t kFirstBuffer = 256;

// Makes room for n more bytes, at least doubling the capacity. If realloc fails the old buffer is
// still owned by buf_ and the destructor frees it. The memory comes from realloc, so it must be
// released with free, as FreeDeleter does.
void Writer::reserve(std::size_t n) {
  std::size_t cap = std::max({cap_ * 2, len_ + n, kFirstBuffer});
  void* p = std::realloc(buf_, cap);
  if (p == nullptr) throw std::bad_alloc();
  buf_ = static_cast<char*>(p);
  cap_ = cap;
}

// Stores the low bytes of v, most significant first, and drops the higher ones; a negative number
// cast to unsigned thus keeps its two's complement form at any width that holds it.
void Writer::putBE(std::uint64_t v, int bytes) {
  char* p = grow(bytes);
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

// Without sharing the header's object count stays 0, which tells Reader not to number nodes.
void Writer::countObject() {
  if (sharing_) ++objects_;
}

void Writer::addSizes(std::uint64_t w32, std::uint64_t w64) {
  size32_ += w32;
  size64_ += w64;
}

// Picks the shortest form that holds v: 63 is the single byte 0x7F, 64 becomes 0x00 0x40 and -1
// becomes 0x00 0xFF.
void Writer::writeInt(std::int64_t v) {
  if (v >= 0 && v < 64) {
    put8(0x40 + static_cast<unsigned>(v));
  } else if (v >= -128 && v < 128) {
    put8(0x00);
    putBE(static_cast<std::uint64_t>(v), 1);
  } else if (v >= -32768 && v < 32768) {
    put8(0x01);
    putBE(static_cast<std::uint64_t>(v), 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    put8(0x02);
    putBE(static_cast<std::uint64_t>(v), 4);
  } else {
    put8(0x03);
    putBE(static_cast<std::uint64_t>(v), 8);
  }
}

// Writes the block's head only; the caller must follow it with exactly that many field values. Tag
// 1 with 2 fields is the single byte 0x80 + 1 + (2 << 4) = 0xA1.
void Writer::writeBlock(std::uint32_t tag, std::uint64_t fields) {
  PV_ASSERT(tag <= 255);
  if (fields == 0) {
    // Atoms are neither numbered nor counted in the sizes.
    if (tag < 16) {
      put8(0x80 + tag);
    } else {
      put8(0x08);
      putBE(tag, 4);
    }
    return;
  }
  countObject();
  addSizes(1 + fields, 1 + fields);
  if (tag < 16 && fields < 8) {
    put8(0x80 + tag + static_cast<unsigned>(fields << 4));
  } else if (fields < (std::uint64_t(1) << 22)) {
    // Below 2^22 fields the count shifted left by 10 still fits in 32 bits; larger blocks need the
    // 8-byte head.
    put8(0x08);
    putBE((fields << 10) | tag, 4);
  } else {
    put8(0x13);
    putBE((fields << 10) | tag, 8);
  }
}

void Writer::writeString(std::string_view s) {
  std::size_t n = s.size();
  PV_ASSERT(n <= UINT32_MAX);
  countObject();
  // The text takes at least one byte more than its length, rounded up to words, plus a head word.
  // On 32 bits a length of 3 gives 1 + 7 / 4 = 2 words and a length of 4 gives 1 + 8 / 4 = 3.
  addSizes(1 + (n + 4) / 4, 1 + (n + 8) / 8);
  if (n < 32) {
    put8(0x20 + static_cast<unsigned>(n));
  } else if (n < 256) {
    put8(0x09);
    put8(static_cast<unsigned>(n));
  } else {
    put8(0x0A);
    putBE(n, 4);
  }
  if (n > 0) std::memcpy(grow(n), s.data(), n);
}

namespace {
// Shifting the bit pattern out byte by byte gives little-endian output whatever the host's own
// order.
void putDoubleLE(char* p, double d) {
  std::uint64_t b = std::bit_cast<std::uint64_t>(d);
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<char>(b & 0xFF);
    b >>= 8;
  }
}
}  // namespace

void Writer::writeFloat(double d) {
  countObject();
  addSizes(3, 2);
  put8(0x0C);
  putDoubleLE(grow(8), d);
}

void Writer::writeFloatArray(const double* p, std::size_t n) {
  PV_ASSERT(n <= UINT32_MAX);
  countObject();
  addSizes(1 + 2 * std::uint64_t(n), 1 + std::uint64_t(n));
  if (n < 256) {
    put8(0x0E);
    put8(static_cast<unsigned>(n));
  } else {
    put8(0x07);
    putBE(n, 4);
  }
  char* out = grow(8 * n);
  for (std::size_t i = 0; i < n; ++i) putDoubleLE(out + 8 * i, p[i]);
}

void Writer::writeCustomInt64(std::int64_t v) {
  countObject();
  addSizes(customWords32(8), customWords64(8));
  static const char ident[] = "\x12_j";
  // sizeof counts the terminating zero byte, which must be written too: readCustomIdent searches
  // for it to find the end of the name.
  std::memcpy(grow(sizeof ident), ident, sizeof ident);
  putBE(static_cast<std::uint64_t>(v), 8);
}

// The custom item and the one-dimensional header of a "_bigarray".
void Writer::writeBigarrayHeader(std::uint32_t kind, std::size_t n) {
  PV_ASSERT(n <= UINT32_MAX);
  countObject();
  addSizes(customWords32(kBigarrayBytes32), customWords64(kBigarrayBytes64));
  static const char ident[] = "\x12_bigarray";
  std::memcpy(grow(sizeof ident), ident, sizeof ident);
  // Number of dimensions, then kind, then length: the order readBigarrayHeader expects. The
  // elements follow directly.
  putBE(1, 4);
  putBE(kind, 4);
  putBE(n, 4);
}

void Writer::writeBigarrayBytes(const unsigned char* p, std::size_t n) {
  writeBigarrayHeader(kKindUint8, n);
  if (n > 0) std::memcpy(grow(n), p, n);
}

void Writer::writeBigarrayInt32(const std::int32_t* p, std::size_t n) {
  writeBigarrayHeader(kKindInt32, n);
  for (std::size_t i = 0; i < n; ++i) putBE(static_cast<std::uint32_t>(p[i]), 4);
}

// Writes deferred last fields in a loop instead of by recursion, so a long chain does not deepen
// the stack. last_ is cleared before the call because fn may set it again for the next link.
void Writer::writePending() {
  while (last_.fn != nullptr) {
    Pending p = last_;
    last_ = Pending{};
    p.fn(*this, p.value);
  }
}

void Writer::patchHeader() {
  std::uint64_t dataLen = len_ - kHeaderSize;
  PV_ASSERT(dataLen <= UINT32_MAX && size32_ <= UINT32_MAX && size64_ <= UINT32_MAX);
  std::size_t end = len_;
  // Moving len_ back to 0 makes putBE overwrite the space reserved by the constructor; the true
  // end is put back afterwards. The field order must match parseHeader.
  len_ = 0;
  putBE(kMagic, 4);
  putBE(dataLen, 4);
  putBE(objects_, 4);
  putBE(size32_, 4);
  putBE(size64_, 4);
  len_ = end;
}

// Returns a copy; the buffer stays with the writer, unlike in finishBytes.
std::string Writer::finish() {
  patchHeader();
  return std::string(buf_, len_);
}

Writer::Bytes Writer::finishBytes(std::size_t& size) {
  patchHeader();
  // A small value would keep the whole first reservation: a message of a
  // few units, queued by the thousand for a slow peer, would hold 4 KiB a
  // unit.
  if (cap_ - len_ > 1024 && len_ < cap_ / 2) {
    // Shrinks only when over 1024 bytes and more than half the buffer are unused: 300 bytes in
    // 2048 are moved, 1500 in 2048 are not. If realloc fails, the larger buffer is still valid and
    // is handed out as it is.
    if (void* p = std::realloc(buf_, len_)) {
      buf_ = static_cast<char*>(p);
      cap_ = len_;
    }
  }
  size = len_;
  Bytes b(reinterpret_cast<unsigned char*>(buf_));
  // Ownership has passed to b, so buf_ must be null or the destructor would free the memory a
  // second time. No header space is reserved again, so the writer cannot be used for another
  // value.
  buf_ = nullptr;
  cap_ = len_ = 0;
  return b;
}

// ---------------------------------------------------------------------------
// Header and entry points

Header parseHeader(const unsigned char* p) {
  // Reads five big-endian 32-bit fields without judging them; callers compare the magic number
  // themselves.
  Header h;
  h.magic = be32(p);
  h.dataLength = be32(p + 4);
  h.objects = be32(p + 8);
  h.size32 = be32(p + 12);
  h.size64 = be32(p + 16);
  return h;
}

Header checkString(std::string_view s, std::ptrdiff_t ofs) {
  // The size is compared before the subtraction, which would otherwise wrap around for a string
  // shorter than a header.
  if (ofs < 0 || s.size() < kHeaderSize || std::size_t(ofs) > s.size() - kHeaderSize)
    throw Failure::InvalidArgument("Marshal.from_string");
  Header h = parseHeader(reinterpret_cast<const unsigned char*>(s.data()) + ofs);
  if (h.magic != kMagic) throw Error("Marshal.data_size: bad object");
  // The data announced by the header must fit in what follows it; bytes beyond that are allowed.
  if (h.dataLength > s.size() - kHeaderSize - std::size_t(ofs))
    throw Failure::InvalidArgument("Marshal.from_string");
  return h;
}

// Gives the length of the data after the header, and does not check that this data is present in
// s.
std::size_t data_size(std::string_view s, std::ptrdiff_t ofs) {
  if (ofs < 0 || s.size() < kHeaderSize || std::size_t(ofs) > s.size() - kHeaderSize)
    throw Failure::InvalidArgument("Marshal.data_size");
  Header h = parseHeader(reinterpret_cast<const unsigned char*>(s.data()) + ofs);
  if (h.magic != kMagic) throw Error("Marshal.data_size: bad object");
  return h.dataLength;
}

void outputBytes(Channel::Out& oc, const unsigned char* p, std::size_t n) {
  oc.output(std::string_view(reinterpret_cast<const char*>(p), n));
}

Header inputHeader(Channel::In& ic) {
  unsigned char hdr[kHeaderSize];
  ic.reallyInput(reinterpret_cast<char*>(hdr), kHeaderSize);
  Header h = parseHeader(hdr);
  if (h.magic != kMagic) throw Error("input_value: bad object");
  return h;
}

std::pair<Header, std::string> inputData(Channel::In& ic) {
  Header h = inputHeader(ic);
  std::string data = inputBody(ic, h);
  return {h, std::move(data)};
}

std::string inputBody(Channel::In& ic, const Header& h) {
  // The buffer grows with the bytes that actually arrive, never with what
  // the header merely claims.
  std::string data;
  std::size_t got = 0;
  while (got < h.dataLength) {
    // Reads 65536 bytes first and then at most as much as has already arrived: a length of 200000
    // is taken as 65536, 65536 and 68928.
    std::size_t want = std::min<std::size_t>(h.dataLength - got, std::max<std::size_t>(got, 65536));
    data.resize(got + want);
    std::size_t end = got + want;
    while (got < end) {
      std::size_t k = ic.input(data.data() + got, end - got);
      if (k == 0) throw Error(kTruncated);
      got += k;
    }
  }
  return data;
}

// ---------------------------------------------------------------------------
// Reader

Reader::Reader(const unsigned char* data, const Header& h)
    : data_(data),
      len_(h.dataLength),
      h_(h),
      // Only preference values legitimately share, and they expand little;
      // a hostile value of cycles or deep sharing stops here instead of
      // decoding into many times its size.
      replayBudget_(8 * std::uint64_t(h.dataLength) + 65536),
      stackBase_(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))),
      total_(h.dataLength) {
  // Every numbered node takes at least one byte of data.
  if (h.objects > 0) objects_.reserve(std::min<std::size_t>(h.objects, h.dataLength));
}

// Expects the header to have been read from the channel already. The window starts empty, and
// refill fills it when bytes are first needed.
Reader::Reader(Channel::In& in, const Header& h, std::size_t piece)
    : data_(nullptr),
      len_(0),
      h_(h),
      replayBudget_(8 * std::uint64_t(h.dataLength) + 65536),
      stackBase_(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))),
      total_(h.dataLength),
      in_(&in),
      piece_(std::max<std::size_t>(piece, 16)) {
  // A back-reference jumps to any earlier node, which a window that moves
  // on no longer holds.
  PV_ASSERT(h.objects == 0);
}

// With the data in memory the window already reaches total_, so a shortage there always fails this
// test and never gets to refill, which needs a channel.
void Reader::needMore(std::uint64_t n) {
  if (n > total_ - offset()) fail(kTruncated);
  refill(n);
}

// Brings at least n unread bytes into the window. Moving or resizing the window invalidates
// pointers and string views into it, so a view from readString or readBigarrayBytes must be used
// or copied before the next read.
void Reader::refill(std::uint64_t n) {
  PV_ASSERT(in_ != nullptr && n <= total_ - offset());
  // What is left of the window moves to its start, and the window is
  // filled from the channel up to a piece, or up to an item larger than
  // one, never past the value's data.
  std::size_t keep = len_ - pos_;
  if (keep > 0 && pos_ > 0) std::memmove(window_.data(), window_.data() + pos_, keep);
  // base_ grows by what pos_ loses, so the offset in the whole value stays the same.
  base_ += pos_;
  pos_ = 0;
  len_ = keep;
  // With pieces of 1000 bytes and n = 5000, and enough data left, the window grows through 1000,
  // 2000 and 4000 to 5000 as each size fills up.
  std::size_t want = std::min<std::size_t>(std::max<std::size_t>(n, piece_), total_ - base_);
  while (len_ < n) {
    // The window grows with the bytes that arrive, never with what a
    // length in damaged data merely claims.
    if (len_ == window_.size())
      window_.resize(std::min(want, std::max(piece_, 2 * window_.size())));
    // The window may be larger than want after an earlier big item; the limit keeps the read from
    // taking bytes that belong to whatever follows this value on the channel.
    std::size_t room = std::min(window_.size(), want) - len_;
    std::size_t k = in_->input(reinterpret_cast<char*>(window_.data()) + len_, room);
    if (k == 0) fail(kTruncated);
    len_ += k;
  }
  // Resizing may have moved the storage.
  data_ = window_.data();
}

void Reader::fail(const char* text) {
  throw Error(text);
}
void Reader::illFormed() {
  throw Error(kIllFormed);
}
void Reader::tooDeep() {
  throw Error("input_value: data nested too deeply");
}

void Reader::tooCostly() {
  throw Error("input_value: value too costly to decode");
}

std::uint64_t Reader::getBE(int bytes) {
  need(bytes);
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += bytes;
  return v;
}

void Reader::charge(std::uint64_t units) {
  // Following back-references can make a short input stand for a large
  // value; the work spent that way is bounded by the input's length.
  if (replay_ == 0) return;
  replayUnits_ += units;
  // For 100 bytes of data the budget is 8 * 100 + 65536 = 66336 units.
  if (replayUnits_ > replayBudget_) illFormed();
}

// Records where a node starts, so that a back-reference can find it. In a replay the node is
// already recorded, but its number must still advance, since references inside it count back from
// the current number.
void Reader::numberObject(std::size_t at) {
  if (h_.objects == 0) return;
  if (replay_ > 0) {
    ++nextNum_;
    return;
  }
  if (objects_.size() >= h_.objects) illFormed();
  objects_.push_back(static_cast<std::uint32_t>(at));
  nextNum_ = objects_.size();
}

// A replayed node was counted when first read, so it adds nothing. The header's size is an upper
// bound here, not an exact match.
void Reader::addSizes(std::uint64_t w64) {
  if (replay_ > 0) return;
  size64_ += w64;
  if (size64_ > h_.size64) illFormed();
}

// Moves to an earlier node and returns the place to resume; the caller must have seen a
// back-reference at pos_. The distance counts back from the next number: with nextNum_ 5 and d 2,
// reading goes on at node 3, and nextNum_ becomes 3 so that the nodes get the same numbers as
// before.
Reader::Back Reader::jumpBackref() {
  unsigned c = data_[pos_++];
  std::uint64_t d = getBE(c == 0x04 ? 1 : c == 0x05 ? 2 : 4);
  if (h_.objects == 0 || d == 0 || d > nextNum_) illFormed();
  std::uint64_t idx = nextNum_ - d;
  if (idx >= objects_.size()) illFormed();
  Back back{pos_, nextNum_};
  ++replay_;
  charge(1);
  pos_ = objects_[idx];
  nextNum_ = idx;
  return back;
}

// Must be called once for each jump it undoes, or replay_ stays raised and new nodes go
// unrecorded.
void Reader::returnFrom(const Back& back) {
  pos_ = back.pos;
  nextNum_ = back.num;
  --replay_;
}

// Looks at the code byte without consuming it. Back-reference codes count as ill-formed here, so a
// caller that accepts them must test atBackref first.
Reader::Kind Reader::peekKind() {
  need(1);
  unsigned c = data_[pos_];
  if (c >= 0x80) return Kind::Block;
  if (c >= 0x40) return Kind::Int;
  if (c >= 0x20) return Kind::String;
  switch (c) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
      return Kind::Int;
    case 0x08:
    case 0x13:
      return Kind::Block;
    case 0x09:
    case 0x0A:
      return Kind::String;
    case 0x0B:
    case 0x0C:
      return Kind::Float;
    case 0x07:
    case 0x0D:
    case 0x0E:
    case 0x0F:
      return Kind::FloatArray;
    case 0x12:
      return Kind::Custom;
    default:
      illFormed();
  }
}

std::int64_t Reader::readInt() {
  need(1);
  unsigned c = data_[pos_];
  charge(1);
  if (c >= 0x40 && c < 0x80) {
    ++pos_;
    return c - 0x40;
  }
  int bytes;
  switch (c) {
    case 0x00:
      bytes = 1;
      break;
    case 0x01:
      bytes = 2;
      break;
    case 0x02:
      bytes = 4;
      break;
    case 0x03:
      bytes = 8;
      break;
    default:
      illFormed();
  }
  ++pos_;
  std::uint64_t v = getBE(bytes);
  // Sign-extend from the item's width.
  int shift = 64 - 8 * bytes;
  // For the single byte 0xFF the shift is 56: the byte moves to the top and the signed shift back
  // gives -1.
  return static_cast<std::int64_t>(v << shift) >> shift;
}

Reader::Block Reader::readBlock() {
  need(1);
  // Taken before the code byte is consumed, because a back-reference must land on that byte. It is
  // an offset in the whole value, so a refill during the read does not upset it.
  std::size_t at = offset();
  unsigned c = data_[pos_++];
  Block b;
  if (c >= 0x80) {
    b.tag = c & 0x0F;
    b.size = (c >> 4) & 0x07;
  } else if (c == 0x08 || c == 0x13) {
    std::uint64_t w = getBE(c == 0x08 ? 4 : 8);
    b.tag = static_cast<std::uint32_t>(w & 0xFF);
    // The low 8 bits are the tag and the count starts at bit 10, as writeBlock lays them out.
    b.size = w >> 10;
  } else {
    pos_ = at - base_;
    illFormed();
  }
  charge(1);
  // Empty blocks are neither numbered nor sized, just as in writeBlock; counting them would shift
  // every later back-reference.
  if (b.size > 0) {
    // Each field takes at least one byte.
    need(b.size);
    numberObject(at);
    addSizes(1 + b.size);
  }
  return b;
}

void Reader::expectBlock(std::uint32_t tag, std::uint64_t size) {
  Block b = readBlock();
  if (b.tag != tag || b.size != size) illFormed();
}

// The result points into the input instead of owning a copy, so it lives no longer than the data
// or the current window.
std::string_view Reader::readString() {
  need(1);
  std::size_t at = offset();
  unsigned c = data_[pos_];
  std::uint64_t n;
  if (c >= 0x20 && c < 0x40) {
    ++pos_;
    n = c - 0x20;
  } else if (c == 0x09) {
    ++pos_;
    n = getBE(1);
  } else if (c == 0x0A) {
    ++pos_;
    n = getBE(4);
  } else {
    illFormed();
  }
  need(n);
  numberObject(at);
  addSizes(1 + (n + 8) / 8);
  charge(1 + n);
  chargeCost(n);
  std::string_view s(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return s;
}

namespace {
// The most significant byte is taken first: p[0] for big-endian items, p[7] for little-endian
// ones.
double doubleFrom(const unsigned char* p, bool bigEndian) {
  std::uint64_t b = 0;
  for (int i = 0; i < 8; ++i) b = (b << 8) | p[bigEndian ? i : 7 - i];
  return std::bit_cast<double>(b);
}
}  // namespace

double Reader::readFloat() {
  need(1);
  std::size_t at = offset();
  unsigned c = data_[pos_];
  if (c != 0x0B && c != 0x0C) illFormed();
  ++pos_;
  need(8);
  numberObject(at);
  addSizes(2);
  charge(1);
  double d = doubleFrom(data_ + pos_, c == 0x0B);
  pos_ += 8;
  return d;
}

void Reader::readFloatArray(std::vector<double>& out) {
  need(1);
  std::size_t at = offset();
  unsigned c = data_[pos_];
  bool big;
  std::uint64_t n;
  switch (c) {
    case 0x0E:
    case 0x0D:
      ++pos_;
      n = getBE(1);
      big = c == 0x0D;
      break;
    case 0x07:
    case 0x0F:
      ++pos_;
      n = getBE(4);
      big = c == 0x0F;
      break;
    default:
      illFormed();
  }
  // Checked before out is resized, so a false length fails without allocating. n is at most 32
  // bits wide, so 8 * n cannot overflow.
  need(8 * n);
  numberObject(at);
  addSizes(1 + n);
  charge(1 + n);
  out.resize(n);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = doubleFrom(data_ + pos_ + 8 * i, big);
  pos_ += 8 * n;
}

std::string_view Reader::readCustomIdent() {
  need(1);
  if (data_[pos_] != 0x12) illFormed();
  numberObject(offset());
  ++pos_;
  const void* z;
  // Read in pieces, the identifier may end beyond the window.
  while ((z = std::memchr(data_ + pos_, 0, len_ - pos_)) == nullptr) {
    if (base_ + len_ == total_) fail(kTruncated);
    // Asking for one byte more than is left forces the channel to be read, so each pass makes
    // progress until the zero byte or the end of the data.
    refill(len_ - pos_ + 1);
  }
  std::size_t n = static_cast<const unsigned char*>(z) - (data_ + pos_);
  std::string_view id(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n + 1;
  charge(1 + n);
  if (id != "_j" && id != "_bigarray") fail(kUnknownCustom);
  return id;
}

std::int64_t Reader::readCustomInt64() {
  if (readCustomIdent() != "_j") illFormed();
  addSizes(customWords64(8));
  return static_cast<std::int64_t>(getBE(8));
}

std::uint64_t Reader::readBigarrayHeader(unsigned kind, unsigned elemSize) {
  if (readCustomIdent() != "_bigarray") illFormed();
  std::uint64_t dims = getBE(4);
  std::uint64_t flags = getBE(4);
  // An unknown kind gets its own message; a known kind that is not the one asked for is merely
  // ill-formed.
  if ((flags & 0xFF) > kMaxKind) fail("input_value: bad bigarray kind");
  if (dims != 1 || (flags & 0xFF) != kind) illFormed();
  std::uint64_t n = getBE(4);
  // All elements must be at hand before a caller sizes its output or reads them directly; pos_ is
  // left at the first one.
  need(n * elemSize);
  addSizes(customWords64(kBigarrayBytes64));
  charge(n * elemSize);
  return n;
}

std::string_view Reader::readBigarrayBytes() {
  std::uint64_t n = readBigarrayHeader(kKindUint8, 1);
  chargeCost(n);
  std::string_view s(reinterpret_cast<const char*>(data_ + pos_), n);
  pos_ += n;
  return s;
}

void Reader::readBigarrayInt32(std::vector<std::int32_t>& out) {
  std::uint64_t n = readBigarrayHeader(kKindInt32, 4);
  try {
    out.resize(n);
  } catch (const std::bad_alloc&) {
    // Turns an allocation failure into the same kind of error as bad input.
    fail("input_value: out of memory for bigarray");
  }
  for (std::uint64_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int32_t>(be32(data_ + pos_ + 4 * i));
  pos_ += 4 * n;
}

void Reader::readPending() {
  // As for a list's tail, a back-reference met here is followed in the loop
  // and ends the chain, so only the first jump's return point matters.
  int jumps = 0;
  Back first{};
  while (last_.fn != nullptr) {
    Pending p = last_;
    // Cleared before the call, since fn may leave a further pending field for the next turn.
    last_ = Pending{};
    if (atBackref()) {
      Back b = jumpBackref();
      if (jumps++ == 0) first = b;
    }
    p.fn(*this, p.target);
  }
  if (jumps > 0) {
    // Each jump raised replay_ by one, so after three jumps it drops by three, while position and
    // number return to just after the first reference.
    pos_ = first.pos;
    nextNum_ = first.num;
    replay_ -= jumps;
  }
}

// True means a cell was entered and its head is next; the caller must read that head before
// calling again, so that the tail is what next sees. The return from shared tails happens only on
// reaching the end, so a list has to be read to its end before other items.
bool Reader::ListCursor::next() {
  for (;;) {
    if (r_.atBackref()) {
      // A shared tail: follow it in this loop; the list then ends there,
      // so only the first jump's return point matters.
      Back b = r_.jumpBackref();
      if (jumps_++ == 0) {
        backPos_ = b.pos;
        backNum_ = b.num;
      }
      continue;
    }
    if (r_.peekKind() == Kind::Int) {
      if (r_.readInt() != 0) illFormed();
      if (jumps_ > 0) {
        r_.pos_ = backPos_;
        r_.nextNum_ = backNum_;
        r_.replay_ -= jumps_;
        jumps_ = 0;
      }
      return false;
    }
    // A cell is a block with tag 0 and two fields, head and tail; the integer 0 ends the list.
    r_.expectBlock(0, 2);
    return true;
  }
}

void Reader::skipRest() {
  if (in_ == nullptr) return;
  // Bytes already taken from the channel, including those in the window not yet decoded.
  std::size_t got = base_ + len_;
  if (window_.empty()) window_.resize(std::min<std::size_t>(piece_, total_));
  while (got < total_) {
    std::size_t k = in_->input(reinterpret_cast<char*>(window_.data()),
                               std::min<std::size_t>(window_.size(), total_ - got));
    if (k == 0) fail(kTruncated);
    got += k;
  }
  // The offset now equals total_, so finish accepts the value as fully read.
  base_ = total_;
  pos_ = len_ = 0;
}

// Checks only that the decoding stopped exactly at the end of the data; leftover bytes are an
// error.
void Reader::finish() {
  if (offset() != total_) illFormed();
}

void init() {}

}  // namespace Marshal
