// The generic value encoding: every archive, fingerprint cache chunk and
// remote message body is one value in this self-describing byte format.
//
// A C++ type states its layout once and both directions are generated from
// that statement, so a writer and a reader can never disagree on a shape:
//
//   struct Entry {
//     std::string name;
//     Marshal::Int64 size;  // the 64-bit custom value
//     static constexpr auto marshalFields() { return std::tuple{&Entry::name, &Entry::size}; }
//   };
//
// or, without touching the type:
//   template <> struct Marshal::Codec<Entry>
//       : Marshal::RecordCodec<Entry, &Entry::name, &Entry::size> {};
//
// Built-in shapes:
//   integers (any integral type but bool/char), char -> integer node
//   bool -> 0/1, std::monostate -> 0
//   enums -> integer node; the enum's namespace declares
//     constexpr int marshalEnumCount(E) { return <number of values>; }
//     (values must be 0 .. count-1, in declaration order)
//   std::optional<T> -> 0 or block tag 0 [x]
//   std::pair, std::tuple, records -> block tag 0 with the components
//   std::vector<T> -> list (nested pairs ended by 0), in constant stack
//   std::variant<A...> -> alternatives without arguments (std::monostate or
//     a record with no fields) are integers numbered among themselves; the
//     others are blocks whose tag numbers them among themselves. A record
//     alternative's fields are the block's fields; any other alternative
//     type is the block's single field.
//   std::string -> string, double -> float
//   Marshal::Int64 -> custom "_j"; Marshal::FloatArray -> float array;
//   Marshal::Int32Array -> custom "_bigarray" of 32-bit integers
//   std::shared_ptr<T>, std::unique_ptr<T> -> T itself (never null)
// A type that travels as another value and is rebuilt from it when read,
// so that a reader refuses what the type's invariant excludes (a file name
// from a peer or an archive is checked before it can become a path):
//   template <> struct Marshal::Codec<Name::t>
//       : Marshal::AsCodec<Name::t, std::string, &Name::toString, &Name::fromWire> {};
//   (Make throws Marshal::Error for a value it refuses)
// A type with an unusual layout specializes Marshal::Codec<T> with
//   static void write(Writer&, const T&); static void read(Reader&, T&);
// writing and reading its parts with w.write and r.read. Its very last part
// may go through w.writeLast and r.readLast instead, which handle it after
// the codec returns, in a loop: a value nested through the last fields of
// its blocks (a chain of variants, a linked record) then costs no stack.
// Decoded types must be default-constructible (values are read in place).
// Errors: Marshal::Error for damaged data, Failure::InvalidArgument for the
// argument checks of from_string and data_size, Failure::EndOfFile when an
// input channel ends inside a header.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "system/failure.h"

namespace Channel {
class In;
class Out;
}  // namespace Channel

namespace Marshal {

// A reader's failure; the text is one of the format's fixed texts. The
// argument-range failures are Failure::InvalidArgument instead.
class Error : public std::exception {
 public:
  explicit Error(std::string m) : msg_(std::move(m)) {}
  const std::string& message() const { return msg_; }
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// The writer's sharing mode. This writer never emits back-references, but in
// sharing mode it numbers the shareable nodes, as a sharing writer that
// found no repetition would; readers resolve back-references either way.
enum class Sharing { Off, On };

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint32_t kMagic = 0x8495A6BE;

// A 64-bit integer that travels as the custom value "_j" (file sizes and
// offsets), as opposed to a plain integer node.
struct Int64 {
  std::int64_t value = 0;
  constexpr Int64() = default;
  constexpr Int64(std::int64_t v) : value(v) {}  // NOLINT: implicit on purpose
  constexpr operator std::int64_t() const { return value; }
};

// A flat sequence of doubles (the float-array item).
struct FloatArray {
  std::vector<double> values;
  bool operator==(const FloatArray&) const = default;
};

// A one-dimensional array of 32-bit integers (custom value "_bigarray").
struct Int32Array {
  std::vector<std::int32_t> values;
  bool operator==(const Int32Array&) const = default;
};

// The integer that stands for an open-variant alternative of that name.
std::int64_t hashVariantName(std::string_view name);

template <typename T, typename Enable = void>
struct Codec;

// Appends items to a growing output; the header is patched by finish().
class Writer {
 public:
  explicit Writer(Sharing s);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void writeInt(std::int64_t v);
  // A block header; exactly `fields` field values must follow.
  void writeBlock(std::uint32_t tag, std::uint64_t fields);
  void writeString(std::string_view s);
  void writeFloat(double d);
  void writeFloatArray(const double* p, std::size_t n);
  void writeCustomInt64(std::int64_t v);
  void writeBigarrayBytes(const unsigned char* p, std::size_t n);
  void writeBigarrayInt32(const std::int32_t* p, std::size_t n);

  template <typename T>
  void write(const T& v) {
    Codec<T>::write(*this, v);
    if (last_.fn != nullptr) writePending();
  }
  // The last item of the codec that calls it: written once that codec has
  // returned. It must be the codec's last action, and v must outlive it
  // (a part of the value being written).
  template <typename T>
  void writeLast(const T& v) {
    PV_ASSERT(last_.fn == nullptr);
    last_ = Pending{[](Writer& w, const void* p) { Codec<T>::write(w, *static_cast<const T*>(p)); },
                    &v};
  }

  // Header and data; the writer is spent afterwards.
  std::string finish();
  // The same, in storage allocated with std::malloc that the caller takes
  // over (no copy of the bytes).
  struct FreeDeleter {
    void operator()(unsigned char* p) const;
  };
  using Bytes = std::unique_ptr<unsigned char, FreeDeleter>;
  Bytes finishBytes(std::size_t& size);
  ~Writer();

 private:
  void countObject();
  void writeBigarrayHeader(std::uint32_t kind, std::size_t n);
  void addSizes(std::uint64_t w32, std::uint64_t w64);
  char* grow(std::size_t n) {
    if (cap_ - len_ < n) reserve(n);
    char* p = buf_ + len_;
    len_ += n;
    return p;
  }
  void reserve(std::size_t n);
  void put8(unsigned v) { *grow(1) = static_cast<char>(v); }
  void putBE(std::uint64_t v, int bytes);

  void patchHeader();
  void writePending();
  struct Pending {
    void (*fn)(Writer&, const void*) = nullptr;
    const void* value = nullptr;
  };
  Pending last_;
  // Grown with realloc, which can extend a large block in place instead of
  // copying it.
  char* buf_ = nullptr;
  std::size_t cap_ = 0, len_ = 0;
  bool sharing_;
  std::uint64_t objects_ = 0, size32_ = 0, size64_ = 0;
};

struct Header {
  std::uint32_t magic = 0, dataLength = 0, objects = 0, size32 = 0, size64 = 0;
};
Header parseHeader(const unsigned char* p);

// Decodes the data of one value (the bytes after its header). Items are read
// only inside [data, data + header.dataLength); allocation follows the bytes
// actually present; nesting is bounded in stack; lists and last fields are
// read in a loop.
class Reader {
 public:
  enum class Kind { Int, Block, String, Float, FloatArray, Custom };
  struct Block {
    std::uint32_t tag;
    std::uint64_t size;
  };

  Reader(const unsigned char* data, const Header& h);
  // Reads the data from the channel as it decodes, in pieces of about
  // `piece` bytes: a large value is never held whole next to what it
  // decodes into. Only for data without shared nodes (h.objects == 0),
  // which no back-reference can reach into. The channel is left just after
  // the value's data once finish() has passed.
  Reader(Channel::In& in, const Header& h, std::size_t piece);
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads one value of type T, resolving a back-reference in its place.
  template <typename T>
  void read(T& out) {
    Nest guard(*this);
    chargeCost(sizeof(T));
    if (atBackref()) {
      Back back = jumpBackref();
      Codec<T>::read(*this, out);
      if (last_.fn != nullptr) readPending();
      returnFrom(back);
    } else {
      Codec<T>::read(*this, out);
      if (last_.fn != nullptr) readPending();
    }
  }
  // The last item of the codec that calls it: read, into out, once that
  // codec has returned. It must be the codec's last action, and out must
  // stay where it is until the enclosing read returns.
  template <typename T>
  void readLast(T& out) {
    PV_ASSERT(last_.fn == nullptr);
    chargeCost(sizeof(T));
    last_ = Pending{[](Reader& r, void* p) { Codec<T>::read(r, *static_cast<T*>(p)); }, &out};
  }

  // Primitive items, for codecs. Each fails cleanly when the next item is
  // of another kind ("input_value: ill-formed message").
  Kind peekKind();
  std::int64_t readInt();
  Block readBlock();
  void expectBlock(std::uint32_t tag, std::uint64_t size);
  std::string_view readString();
  double readFloat();
  void readFloatArray(std::vector<double>& out);
  std::int64_t readCustomInt64();
  std::string_view readBigarrayBytes();
  void readBigarrayInt32(std::vector<std::int32_t>& out);

  // A list read element by element: the tail of each cell is followed in
  // the same loop, so its length costs no stack. `next` returns false at the
  // end of the list; otherwise the element follows and must be read.
  class ListCursor {
   public:
    explicit ListCursor(Reader& r) : r_(r) {}
    ListCursor(const ListCursor&) = delete;
    ~ListCursor() = default;
    bool next();

   private:
    Reader& r_;
    int jumps_ = 0;
    std::size_t backPos_ = 0;
    std::uint64_t backNum_ = 0;
  };

  // After the root value: all data consumed and the header's claims met.
  void finish();
  // Reading in pieces, after a failure: the rest of the data is read and
  // dropped, so that the channel is left after it; Error "truncated" when
  // the channel ends first.
  void skipRest();

  // A bound of what the decoded value may cost in memory, for a value from a
  // peer (none by default): every value read counts its size, every string
  // its bytes. Nested values count again inside their parents, so the count
  // is above what the value takes; past the bound the reader fails with
  // Error "input_value: value too costly to decode". A few bytes of input
  // can otherwise stand for a large record each.
  void limitCost(std::uint64_t bytes) { costLimit_ = bytes; }
  std::uint64_t cost() const { return cost_; }

  [[noreturn]] static void fail(const char* text);
  [[noreturn]] static void illFormed();

 private:
  // Bounds the nesting of values (not of lists) in depth and in stack
  // bytes, so that hostile or absurdly deep input fails instead of
  // overflowing the stack.
  static constexpr int kMaxDepth = 100000;
  static constexpr std::uintptr_t kMaxStack = 2u << 20;
  class Nest {
   public:
    explicit Nest(Reader& r) : r_(r) {
      auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
      std::uintptr_t used = here < r.stackBase_ ? r.stackBase_ - here : here - r.stackBase_;
      if (++r.depth_ > kMaxDepth || used > kMaxStack) tooDeep();
    }
    ~Nest() { --r_.depth_; }

   private:
    Reader& r_;
  };
  friend class Nest;
  friend class ListCursor;

  // Where to come back to after following a back-reference.
  struct Back {
    std::size_t pos;
    std::uint64_t num;
  };
  bool atBackref() {
    if (pos_ == len_ && offset() < total_) refill(1);
    return pos_ < len_ && data_[pos_] >= 0x04 && data_[pos_] <= 0x06;
  }
  Back jumpBackref();
  void returnFrom(const Back& back);
  void readPending();
  struct Pending {
    void (*fn)(Reader&, void*) = nullptr;
    void* target = nullptr;
  };
  Pending last_;
  [[noreturn]] static void tooDeep();
  [[noreturn]] static void tooCostly();
  void chargeCost(std::uint64_t bytes) {
    cost_ += bytes;
    if (cost_ > costLimit_) tooCostly();
  }
  void need(std::uint64_t n) {
    if (n > len_ - pos_) needMore(n);
  }
  void needMore(std::uint64_t n);
  // Makes the next n bytes of data (all present in the input) readable at
  // data_ + pos_; they start the window afterwards.
  void refill(std::uint64_t n);
  // The data offset of the current position.
  std::size_t offset() const { return base_ + pos_; }
  std::uint64_t getBE(int bytes);
  void numberObject(std::size_t at);
  void addSizes(std::uint64_t w64);
  void charge(std::uint64_t units);
  std::string_view readCustomIdent();
  std::uint64_t readBigarrayHeader(unsigned kind, unsigned elemSize);

  // The readable window of the data: data_[0, len_) is the data from
  // offset base_ on (base_ and the source below); the whole data (base_ 0,
  // len_ the data length) unless it is read in pieces from in_.
  const unsigned char* data_;
  std::size_t len_;
  std::size_t pos_ = 0;
  Header h_;
  std::vector<std::uint32_t> objects_;  // data offset of each numbered node
  std::uint64_t nextNum_ = 0;           // the number the next shareable node gets
  std::uint64_t size64_ = 0;
  int replay_ = 0;  // > 0 while re-reading a node through a back-reference
  std::uint64_t replayUnits_ = 0, replayBudget_;
  std::uintptr_t stackBase_;
  int depth_ = 0;
  std::uint64_t cost_ = 0, costLimit_ = std::numeric_limits<std::uint64_t>::max();
  std::size_t base_ = 0, total_;
  Channel::In* in_ = nullptr;
  std::vector<unsigned char> window_;
  std::size_t piece_ = 0;
};

// ---------------------------------------------------------------------------
// Entry points.

// A new byte string: header and data.
template <typename T>
std::string to_string(const T& v, Sharing s = Sharing::Off) {
  Writer w(s);
  w.write(v);
  return w.finish();
}

// Appends the value to a binary output channel at its current position.
void outputBytes(Channel::Out& oc, const unsigned char* p, std::size_t n);
template <typename T>
void to_channel(Channel::Out& oc, const T& v, Sharing s = Sharing::Off) {
  Writer w(s);
  w.write(v);
  std::size_t n;
  Writer::Bytes b = w.finishBytes(n);
  outputBytes(oc, b.get(), n);
}

template <typename T>
T decodeData(const unsigned char* data, const Header& h,
             std::uint64_t costLimit = std::numeric_limits<std::uint64_t>::max()) {
  Reader r(data, h);
  r.limitCost(costLimit);
  T v{};
  r.read(v);
  r.finish();
  return v;
}

// The value whose header starts at ofs; bytes after it are ignored.
// Invalid-argument failure "Marshal.from_string" for a bad range; Error
// "Marshal.data_size: bad object" for a bad magic number.
Header checkString(std::string_view s, std::ptrdiff_t ofs);
template <typename T>
T from_string(std::string_view s, std::ptrdiff_t ofs = 0) {
  Header h = checkString(s, ofs);
  return decodeData<T>(reinterpret_cast<const unsigned char*>(s.data()) + ofs + kHeaderSize, h);
}

// The data length in the header at ofs (the value takes 20 more bytes).
std::size_t data_size(std::string_view s, std::ptrdiff_t ofs);

// Reads one value from a binary input channel, leaving it just after.
// Returns the header and the data bytes.
std::pair<Header, std::string> inputData(Channel::In& ic);
template <typename T>
T from_channel(Channel::In& ic) {
  auto [h, data] = inputData(ic);
  return decodeData<T>(reinterpret_cast<const unsigned char*>(data.data()), h);
}
// The same, decoding the data as it is read, in pieces of about `piece`
// bytes, so that a large value (an archive of a million entries) is not
// held whole beside what it decodes into. The failures are those of
// from_channel for the same bytes, except that a value both damaged and
// cut short is refused by whichever fault comes first. Data with shared
// nodes is read whole, as by from_channel.
inline constexpr std::size_t kPiece = 65536;
Header inputHeader(Channel::In& ic);
std::string inputBody(Channel::In& ic, const Header& h);
template <typename T>
T from_channel_in_pieces(Channel::In& ic, std::size_t piece = kPiece) {
  Header h = inputHeader(ic);
  if (h.objects > 0) {
    std::string data = inputBody(ic, h);
    return decodeData<T>(reinterpret_cast<const unsigned char*>(data.data()), h);
  }
  Reader r(ic, h, piece);
  T v{};
  try {
    r.read(v);
    r.finish();
  } catch (const Error&) {
    // The whole decoder finds the data cut short before it decodes any of
    // it: so does this one, before it reports what it found inside.
    r.skipRest();
    throw;
  }
  return v;
}

// ---------------------------------------------------------------------------
// Layouts.

template <typename T>
concept HasMarshalFields = requires {
  T::marshalFields();
};

template <typename T>
concept MarshalEnum = std::is_enum_v<T> && requires(T e) {
  { marshalEnumCount(e) } -> std::convertible_to<int>;
};

namespace detail {

// The parts of a block in order, the last one left to the loop of the
// enclosing write or read.
template <typename Tuple, typename Get>
void writeParts(Writer& w, const Get& get) {
  constexpr std::size_t n = std::tuple_size_v<Tuple>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I + 1 < n ? w.write(get(std::integral_constant<std::size_t, I>{}))
                : w.writeLast(get(std::integral_constant<std::size_t, I>{}))),
     ...);
  }
  (std::make_index_sequence<n>{});
}
template <typename Tuple, typename Get>
void readParts(Reader& r, const Get& get) {
  constexpr std::size_t n = std::tuple_size_v<Tuple>;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I + 1 < n ? r.read(get(std::integral_constant<std::size_t, I>{}))
                : r.readLast(get(std::integral_constant<std::size_t, I>{}))),
     ...);
  }
  (std::make_index_sequence<n>{});
}

template <typename T, typename... M>
void writeMembers(Writer& w, const T& v, const std::tuple<M...>& ms) {
  writeParts<std::tuple<M...>>(
      w, [&](auto i) -> const auto& { return v.*std::get<i>(ms); });
}
template <typename T, typename... M>
void readMembers(Reader& r, T& v, const std::tuple<M...>& ms) {
  readParts<std::tuple<M...>>(
      r, [&](auto i) -> auto& { return v.*std::get<i>(ms); });
}

template <typename T>
constexpr std::size_t fieldCount() {
  return std::tuple_size_v<decltype(T::marshalFields())>;
}

}  // namespace detail

// A record is a block of tag 0 holding its fields; Fields gives kFields,
// writeFields and readFields (which leave the last field to writeLast and
// readLast, so they must end the codec that calls them).
template <typename T, typename Fields>
struct RecordBlock {
  static void write(Writer& w, const T& v) {
    w.writeBlock(0, Fields::kFields);
    Fields::writeFields(w, v);
  }
  static void read(Reader& r, T& v) {
    r.expectBlock(0, Fields::kFields);
    Fields::readFields(r, v);
  }
};

// A record given by its member pointers, in the order of its fields.
template <typename T, auto... Members>
struct RecordCodec : RecordBlock<T, RecordCodec<T, Members...>> {
  static constexpr std::size_t kFields = sizeof...(Members);
  static void writeFields(Writer& w, const T& v) {
    detail::writeMembers(w, v, std::tuple{Members...});
  }
  static void readFields(Reader& r, T& v) { detail::readMembers(r, v, std::tuple{Members...}); }
};

template <HasMarshalFields T>
struct Codec<T> : RecordBlock<T, Codec<T>> {
  static constexpr std::size_t kFields = detail::fieldCount<T>();
  static void writeFields(Writer& w, const T& v) { detail::writeMembers(w, v, T::marshalFields()); }
  static void readFields(Reader& r, T& v) { detail::readMembers(r, v, T::marshalFields()); }
};

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) struct Codec<T> {
  static void write(Writer& w, T v) { w.writeInt(static_cast<std::int64_t>(v)); }
  static void read(Reader& r, T& v) {
    std::int64_t x = r.readInt();
    if constexpr (std::is_unsigned_v<T>) {
      if (x < 0 || static_cast<std::uint64_t>(x) > std::uint64_t(std::numeric_limits<T>::max()))
        Reader::fail("input_value: integer too large");
    } else {
      if (x < std::int64_t(std::numeric_limits<T>::min()) ||
          x > std::int64_t(std::numeric_limits<T>::max()))
        Reader::fail("input_value: integer too large");
    }
    v = static_cast<T>(x);
  }
};

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.writeInt(v ? 1 : 0); }
  static void read(Reader& r, bool& v) {
    std::int64_t x = r.readInt();
    if (x != 0 && x != 1) Reader::illFormed();
    v = x == 1;
  }
};

template <>
struct Codec<char> {
  static void write(Writer& w, char c) { w.writeInt(static_cast<unsigned char>(c)); }
  static void read(Reader& r, char& c) {
    std::int64_t x = r.readInt();
    if (x < 0 || x > 255) Reader::illFormed();
    c = static_cast<char>(static_cast<unsigned char>(x));
  }
};

template <>
struct Codec<std::monostate> {
  static void write(Writer& w, std::monostate) { w.writeInt(0); }
  static void read(Reader& r, std::monostate&) {
    if (r.readInt() != 0) Reader::illFormed();
  }
};

template <MarshalEnum E>
struct Codec<E> {
  static void write(Writer& w, E e) { w.writeInt(static_cast<std::int64_t>(e)); }
  static void read(Reader& r, E& e) {
    std::int64_t x = r.readInt();
    if (x < 0 || x >= marshalEnumCount(E{})) Reader::illFormed();
    e = static_cast<E>(x);
  }
};

template <>
struct Codec<double> {
  static void write(Writer& w, double d) { w.writeFloat(d); }
  static void read(Reader& r, double& d) { d = r.readFloat(); }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& s) { w.writeString(s); }
  static void read(Reader& r, std::string& s) { s.assign(r.readString()); }
};

template <>
struct Codec<Int64> {
  static void write(Writer& w, Int64 v) { w.writeCustomInt64(v.value); }
  static void read(Reader& r, Int64& v) { v.value = r.readCustomInt64(); }
};

template <>
struct Codec<FloatArray> {
  static void write(Writer& w, const FloatArray& a) {
    w.writeFloatArray(a.values.data(), a.values.size());
  }
  static void read(Reader& r, FloatArray& a) { r.readFloatArray(a.values); }
};

template <>
struct Codec<Int32Array> {
  static void write(Writer& w, const Int32Array& a) {
    w.writeBigarrayInt32(a.values.data(), a.values.size());
  }
  static void read(Reader& r, Int32Array& a) { r.readBigarrayInt32(a.values); }
};

template <typename T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& o) {
    if (!o) {
      w.writeInt(0);
    } else {
      w.writeBlock(0, 1);
      w.writeLast(*o);
    }
  }
  static void read(Reader& r, std::optional<T>& o) {
    if (r.peekKind() == Reader::Kind::Int) {
      if (r.readInt() != 0) Reader::illFormed();
      o.reset();
    } else {
      r.expectBlock(0, 1);
      r.readLast(o.emplace());
    }
  }
};

template <typename... A>
struct Codec<std::tuple<A...>> {
  static void write(Writer& w, const std::tuple<A...>& t) {
    w.writeBlock(0, sizeof...(A));
    detail::writeParts<std::tuple<A...>>(
        w, [&](auto i) -> const auto& { return std::get<i>(t); });
  }
  static void read(Reader& r, std::tuple<A...>& t) {
    r.expectBlock(0, sizeof...(A));
    detail::readParts<std::tuple<A...>>(
        r, [&](auto i) -> auto& { return std::get<i>(t); });
  }
};

template <typename A, typename B>
struct Codec<std::pair<A, B>> {
  static void write(Writer& w, const std::pair<A, B>& p) {
    w.writeBlock(0, 2);
    w.write(p.first);
    w.writeLast(p.second);
  }
  static void read(Reader& r, std::pair<A, B>& p) {
    r.expectBlock(0, 2);
    r.read(p.first);
    r.readLast(p.second);
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& l) {
    for (const T& x : l) {
      w.writeBlock(0, 2);
      w.write(x);
    }
    w.writeInt(0);
  }
  static void read(Reader& r, std::vector<T>& l) {
    l.clear();
    Reader::ListCursor c(r);
    while (c.next()) {
      l.emplace_back();
      r.read(l.back());
    }
  }
};

template <typename T>
struct Codec<std::shared_ptr<T>> {
  static void write(Writer& w, const std::shared_ptr<T>& p) {
    PV_ASSERT(p != nullptr);
    w.writeLast(*p);
  }
  static void read(Reader& r, std::shared_ptr<T>& p) {
    auto v = std::make_shared<std::remove_const_t<T>>();
    auto* raw = v.get();
    p = std::move(v);
    r.readLast(*raw);
  }
};

// A value borrowed for writing, so that a large one is not copied into the
// tuple that states a layout; never read.
template <typename T>
struct Codec<std::reference_wrapper<const T>> {
  static void write(Writer& w, const std::reference_wrapper<const T>& v) { w.write(v.get()); }
};

template <typename T>
struct Codec<std::unique_ptr<T>> {
  static void write(Writer& w, const std::unique_ptr<T>& p) {
    PV_ASSERT(p != nullptr);
    w.writeLast(*p);
  }
  static void read(Reader& r, std::unique_ptr<T>& p) {
    p = std::make_unique<T>();
    r.readLast(*p);
  }
};

template <typename T, typename Rep, auto Get, auto Make>
struct AsCodec {
  static void write(Writer& w, const T& v) { Codec<Rep>::write(w, Get(v)); }
  static void read(Reader& r, T& v) {
    Rep x{};
    Codec<Rep>::read(r, x);
    v = Make(std::move(x));
  }
};

// Records, whose fields can stand inline as a variant alternative's arguments.
template <typename T>
concept RecordLike = requires(Writer& w, Reader& r, const T& c, T& m) {
  { Codec<T>::kFields } -> std::convertible_to<std::size_t>;
  Codec<T>::writeFields(w, c);
  Codec<T>::readFields(r, m);
};

namespace detail {

template <typename T>
constexpr bool isConstantAlt() {
  if constexpr (std::is_same_v<T, std::monostate>) {
    return true;
  } else if constexpr (RecordLike<T>) {
    return Codec<T>::kFields == 0;
  } else {
    return false;
  }
}

// Position of alternative I among the alternatives of its own kind.
template <std::size_t I, typename... A>
constexpr std::uint32_t altNumber() {
  constexpr bool constant[] = {isConstantAlt<A>()...};
  std::uint32_t n = 0;
  for (std::size_t j = 0; j < I; ++j)
    if (constant[j] == constant[I]) ++n;
  return n;
}

}  // namespace detail

template <typename... A>
struct Codec<std::variant<A...>> {
  using V = std::variant<A...>;
  static constexpr std::size_t kAlts = sizeof...(A);

  template <std::size_t I>
  static void writeAlt(Writer& w, const V& v) {
    using T = std::variant_alternative_t<I, V>;
    constexpr std::uint32_t n = detail::altNumber<I, A...>();
    if constexpr (detail::isConstantAlt<T>()) {
      w.writeInt(n);
    } else if constexpr (RecordLike<T>) {
      w.writeBlock(n, Codec<T>::kFields);
      Codec<T>::writeFields(w, std::get<I>(v));
    } else {
      w.writeBlock(n, 1);
      w.writeLast(std::get<I>(v));
    }
  }

  static void write(Writer& w, const V& v) {
    PV_ASSERT(!v.valueless_by_exception());
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((v.index() == I ? writeAlt<I>(w, v) : void()), ...);
    }
    (std::index_sequence_for<A...>{});
  }

  // Reads alternative I when it is of the given kind and number.
  template <std::size_t I>
  static bool readAlt(Reader& r, V& v, bool constant, std::uint32_t n, std::uint64_t fields) {
    using T = std::variant_alternative_t<I, V>;
    if (detail::isConstantAlt<T>() != constant || detail::altNumber<I, A...>() != n) return false;
    if constexpr (detail::isConstantAlt<T>()) {
      v.template emplace<I>();
    } else if constexpr (RecordLike<T>) {
      if (fields != Codec<T>::kFields) Reader::illFormed();
      Codec<T>::readFields(r, v.template emplace<I>());
    } else {
      if (fields != 1) Reader::illFormed();
      r.readLast(v.template emplace<I>());
    }
    return true;
  }

  static void read(Reader& r, V& v) {
    bool constant = r.peekKind() == Reader::Kind::Int;
    std::uint32_t n;
    std::uint64_t fields = 0;
    if (constant) {
      std::int64_t x = r.readInt();
      if (x < 0 || x >= std::int64_t(kAlts)) Reader::illFormed();
      n = static_cast<std::uint32_t>(x);
    } else {
      Reader::Block b = r.readBlock();
      n = b.tag;
      fields = b.size;
    }
    bool found = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (readAlt<I>(r, v, constant, n, fields) || ...);
    }
    (std::index_sequence_for<A...>{});
    if (!found) Reader::illFormed();
  }
};

void init();

}  // namespace Marshal
