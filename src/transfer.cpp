/*
 * Turns a file into a stream of tokens (literal bytes, runs of old-file blocks, an end marker) and
 * rebuilds it from such a stream. On the sending side, queueToken packs tokens into one buffer and
 * hands it to the transmit callback when it fills; send produces literals only, while
 * rsyncCompress searches the new file for blocks whose signatures rsyncPreprocess took from the
 * old one. On the receiving side, receive or rsyncDecompress gets one buffer per call and keeps
 * its position in a state object between calls. A producer must await each queued token before it
 * reuses the bytes or the queue, and must end with TokenEnd and a flush.
 */
#include "transfer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "checksum.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "system/digest.h"
#include "system/failure.h"

namespace Transfer {

namespace {

// The peer sent something no sound producer writes: the transfer fails,
// the connection and the other transfers go on.
[[noreturn]] void malformed(const std::string& what) {
  throw Util::Transient("Malformed file transfer data received: " + what);
}

// Takes a wide integer so that a token byte passed in prints as a number: byte 65 gives "65", not
// a letter.
std::string str(std::int64_t v) {
  return std::to_string(v);
}

}  // namespace

// ---- Token fields ------------------------------------------------------------

void encodeInt1(unsigned char* p, int v) {
  // The assertion matters because the cast would silently drop higher bits, and the peer would
  // decode a different value.
  PV_ASSERT(v >= 0 && v <= 0xff);
  p[0] = static_cast<unsigned char>(v);
}
void encodeInt2(unsigned char* p, int v) {
  PV_ASSERT(v >= 0 && v <= 0xffff);
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
// Low byte first, as in encodeInt2: 0x012345 is stored as 45 23 01. Block numbers travel in this
// field, so none above 0xffffff can be sent.
void encodeInt3(unsigned char* p, int v) {
  PV_ASSERT(v >= 0 && v <= 0xffffff);
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
}

// ---- Token queue -------------------------------------------------------------

std::shared_ptr<tokenQueue> makeQueue(int blockSize, progressFn progress, transmitFn transmit) {
  // The buffer is allocated once and reused for every flush. blockSize serves only to count
  // progress for block tokens, so a queue that carries literals alone can pass 0.
  auto q = std::make_shared<tokenQueue>();
  q->buffer = Bytearray::create(kBufferSize);
  q->lastToken = tokenQueue::None{};
  q->blockSize = blockSize;
  q->progress = std::move(progress);
  q->transmit = std::move(transmit);
  q->debugTokens = Trace::enabled("rsynctoken");
  // One completed thread, handed out whenever a token fits without a flush, so that the common
  // path creates no new thread.
  q->done = Lwt::return_unit();
  return q;
}

namespace {

void tokenDebug(const tokenQueue& q, const char* what) {
  if (!q.debugTokens) return;
  Util::debug("rsynctoken", [&] {
    Util::msg("%s (pos:%d/%d)\n", std::string(what), static_cast<long>(q.pos),
              static_cast<long>(kBufferSize));
  });
}

// Places as much of the token as the buffer takes without a flush. False
// when the buffer must be flushed before the rest (left in t) can go in.
bool place(tokenQueue& q, token& t) {
  unsigned char* b = q.buffer.data();
  // Clearing lastToken keeps a later token from being merged into one that lies before the end
  // marker.
  if (std::holds_alternative<TokenEnd>(t)) {
    if (q.pos + 1 > kBufferSize) return false;
    b[q.pos++] = kEnd;
    q.lastToken = tokenQueue::None{};
    return true;
  }
  if (auto* tb = std::get_if<TokenBlock>(&t)) {
    auto* last = std::get_if<tokenQueue::Block>(&q.lastToken);
    // A block that follows the previous one only raises the count in the last byte written: blocks
    // 5, 6, 7 become one token with first 5 and count 3. This needs no space, so it works even in
    // a full buffer.
    if (last && last->next == tb->block) {
      tokenDebug(q, "growing blocks");
      int count = decodeInt1(b + q.pos - 1) + 1;
      encodeInt1(b + q.pos - 1, count);
      q.fileBytes += q.blockSize;
      // A full run forgets its successor, so the next block starts a new token instead of pushing
      // the count past its limit.
      if (count == kMaxRun)
        q.lastToken = tokenQueue::None{};
      else
        q.lastToken = tokenQueue::Block{tb->block + 1};
      return true;
    }
    // A new run takes five bytes: the tag, three for the first block and one for the count.
    if (q.pos + 5 > kBufferSize && q.pos > 0) return false;
    tokenDebug(q, "pushing block");
    b[q.pos] = kBlocks;
    encodeInt3(b + q.pos + 1, tb->block);
    encodeInt1(b + q.pos + 4, 1);
    q.pos += 5;
    q.fileBytes += q.blockSize;
    q.lastToken = tokenQueue::Block{tb->block + 1};
    return true;
  }
  // A reference into t, so whatever is cut off the front here is also gone from the caller's
  // token, and a retry after a flush goes on with the remaining bytes.
  std::string_view& s = std::get<TokenString>(t).data;
  if (auto* last = std::get_if<tokenQueue::Str>(&q.lastToken)) {
    std::size_t m = last->length;
    // A string that follows a string is appended to it, without a new head, as far as the buffer
    // has room.
    std::size_t k = std::min(kBufferSize - q.pos, s.size());
    if (q.debugTokens)
      Util::debug("rsynctoken", [&] {
        Util::msg("growing string (pos:%d/%d len:%d+%d)\n", static_cast<long>(q.pos),
                  static_cast<long>(kBufferSize), static_cast<long>(m),
                  static_cast<long>(s.size()));
      });
    std::memcpy(b + q.pos, s.data(), k);
    // The length field sits just before the m bytes already stored, hence pos - m - 2. With 10
    // bytes stored and 5 added, it is rewritten from 10 to 15; this must happen before pos moves.
    encodeInt2(b + q.pos - m - 2, static_cast<int>(m + k));
    q.pos += k;
    q.fileBytes += static_cast<Putil::Filesize::t>(k);
    q.lastToken = tokenQueue::Str{m + k};
    s.remove_prefix(k);
    if (s.empty()) return true;
  }
  while (!s.empty()) {
    // The whole piece with its head does not fit: flush first (a flush of
    // an empty buffer does nothing, so an oversized piece is cut instead).
    if (q.pos + s.size() + 3 > kBufferSize && q.pos > 0) return false;
    if (q.debugTokens)
      Util::debug("rsynctoken", [&] {
        Util::msg("pushing string (pos:%d/%d len:%d)\n", static_cast<long>(q.pos),
                  static_cast<long>(kBufferSize), static_cast<long>(s.size()));
      });
    // Three bytes go to the head: the tag and a two-byte length. When the buffer is empty and the
    // piece too large, k is kBufferSize - 3, and the next round asks for a flush with the rest
    // still in s.
    std::size_t k = std::min(s.size(), kBufferSize - q.pos - 3);
    b[q.pos] = kString;
    encodeInt2(b + q.pos + 1, static_cast<int>(k));
    std::memcpy(b + q.pos + 3, s.data(), k);
    q.pos += k + 3;
    q.fileBytes += static_cast<Putil::Filesize::t>(k);
    q.lastToken = tokenQueue::Str{k};
    s.remove_prefix(k);
  }
  return true;
}

// Sends the filled part of the buffer and then empties the queue. Nothing may be queued while the
// transmission is pending: pos is reset only afterwards, which would discard tokens added in
// between.
Lwt::thread<void> doFlush(std::shared_ptr<tokenQueue> q) {
  if (q->debugTokens) Util::debug("rsynctoken", [] { Util::msg("flushing the token queue\n"); });
  // Every awaited thread is named, never a temporary inside co_await:
  // GCC 12 destroys such temporaries twice.
  transferInstruction ti{q->buffer, 0, q->pos};
  Lwt::thread<void> sent = q->transmit(ti);
  co_await sent;
  // Progress counts the file bytes the tokens stand for, not the bytes sent: a five-byte token for
  // three blocks of 1000 bytes reports 3000.
  q->progress(q->fileBytes);
  q->pos = 0;
  q->fileBytes = 0;
  // The previous token has left the buffer, so the next one must not try to extend it.
  q->lastToken = tokenQueue::None{};
}

// Repeats because a string larger than the buffer needs several flushes; each round places another
// part of it. The token is held by value, but a string token still views the caller's bytes, which
// must stay unchanged until this completes.
Lwt::thread<void> queueAfterFlush(std::shared_ptr<tokenQueue> q, token t) {
  do {
    Lwt::thread<void> f = doFlush(q);
    co_await f;
  } while (!place(*q, t));
}

}  // namespace

Lwt::thread<void> queueToken(std::shared_ptr<tokenQueue> q, token t) {
  // Said once, before a flush it may need.
  if (std::holds_alternative<TokenEnd>(t)) tokenDebug(*q, "pushing EOF");
  // place may have consumed part of a string before it returned false; t then holds just the rest,
  // and that is what goes on to the flushing path.
  if (place(*q, t)) return q->done;
  return queueAfterFlush(std::move(q), t);
}

Lwt::thread<void> flushQueue(std::shared_ptr<tokenQueue> q, bool condition) {
  // An empty buffer is not transmitted, so a flush right after another one costs nothing.
  if (!condition || q->pos == 0) return q->done;
  return doFlush(std::move(q));
}

// ---- Literal transfer ------------------------------------------------------

namespace {

// Fills p with up to n bytes, fewer only at the end of the file.
std::size_t readFully(Channel::In& in, char* p, std::size_t n) {
  std::size_t got = 0;
  // One input call may return fewer bytes than asked for, so only a count of 0 is taken as the end
  // of the file.
  while (got < n) {
    std::size_t k = in.input(p + got, n - got);
    if (k == 0) break;
    got += k;
  }
  return got;
}

// The peer's bytes of one buffer, with the bounds every read is checked
// against.
struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  // Relies on p never passing end: a negative difference would become a huge size and defeat
  // need(). So each read is preceded by a need() for its length.
  std::size_t left() const { return static_cast<std::size_t>(end - p); }
  void need(std::size_t n, const char* what) {
    if (left() < n) malformed(std::string(what) + " token runs past the end of its buffer");
  }
};

// The Reader points into the buffer of ti and owns nothing, so it must not outlive that buffer.
Reader readerOf(const transferInstruction& ti) {
  std::size_t len = ti.buffer.length();
  // Written as a subtraction so that a huge offset plus length cannot wrap round. The offset is
  // tested first, which keeps len - offset from going below zero: with 100 bytes and offset 40,
  // length 60 passes and 61 is refused.
  if (ti.offset > len || ti.length > len - ti.offset)
    malformed("token buffer slice " + str(static_cast<std::int64_t>(ti.offset)) + "+" +
              str(static_cast<std::int64_t>(ti.length)) + " outside its " +
              str(static_cast<std::int64_t>(len)) + " bytes");
  if (ti.length > kBufferSize)
    malformed("a token buffer of " + str(static_cast<std::int64_t>(ti.length)) +
              " bytes, more than " + str(static_cast<std::int64_t>(kBufferSize)));
  const unsigned char* b = ti.buffer.data() + ti.offset;
  return Reader{b, b + ti.length};
}

void checkRoom(Putil::Filesize::t written, Putil::Filesize::t more, Putil::Filesize::t announced) {
  // Subtracting avoids an overflow in written + more. With 1000 bytes announced and 900 written,
  // 100 more are accepted and 101 are not; callers check before they output, so the excess is not
  // written.
  if (more > announced - written)
    malformed("the data would exceed the announced length of " + str(announced) + " bytes");
}

}  // namespace

// Sends at most length bytes. A file that has grown is cut at that length, and one that has shrunk
// ends the loop early; the end token follows in both cases.
Lwt::thread<void> send(std::shared_ptr<Channel::In> file, Putil::Filesize::t length,
                       progressFn progress, transmitFn transmit) {
  Util::debug("generic", [] { Util::msg("sending file\n"); });
  Trace::timer t = Trace::startTimer("Sending file using generic transmission");
  constexpr std::size_t kSlice = 8192;
  std::vector<char> buf(kSlice);
  auto q = makeQueue(0, std::move(progress), std::move(transmit));
  Putil::Filesize::t remaining = length;
  while (remaining > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<Putil::Filesize::t>(remaining, kSlice));
    std::size_t got = readFully(*file, buf.data(), want);
    if (got == 0) break;
    // The token views buf, so it must be awaited before the next read overwrites those bytes.
    // Successive slices can merge into one longer literal in the queue.
    Lwt::thread<void> th = queueToken(q, TokenString{std::string_view(buf.data(), got)});
    co_await th;
    remaining -= static_cast<Putil::Filesize::t>(got);
  }
  Lwt::thread<void> end = queueToken(q, TokenEnd{});
  co_await end;
  // queueToken may leave the end marker sitting in the buffer, and without this last flush the
  // peer would wait for it.
  Lwt::thread<void> last = flushQueue(q, true);
  co_await last;
  Trace::showTimer(t);
}

// Writes out the literals of one buffer. True means the end marker was found; false means the
// buffer was used up and the caller should pass the next one with the same st.
bool receive(Channel::Out& out, receiveState& st, const progressFn& progress,
             const transferInstruction& ti) {
  if (st.ended) malformed("data after the end of the file");
  Reader r = readerOf(ti);
  while (r.left() > 0) {
    unsigned char c = *r.p++;
    if (c == kEnd) {
      st.ended = true;
      return true;
    }
    if (c != kString) malformed("unexpected token byte " + str(c) + " in a literal transfer");
    // The length field itself must be checked before it is decoded, and then the bytes it promises
    // before they are passed on.
    r.need(2, "a literal");
    std::size_t len = static_cast<std::size_t>(decodeInt2(r.p));
    r.p += 2;
    r.need(len, "a literal");
    Util::debug("generic", [&] { Util::msg("receiving %d bytes\n", static_cast<long>(len)); });
    checkRoom(st.written, static_cast<Putil::Filesize::t>(len), st.announced);
    out.output(std::string_view(reinterpret_cast<const char*>(r.p), len));
    r.p += len;
    st.written += static_cast<Putil::Filesize::t>(len);
    progress(static_cast<Putil::Filesize::t>(len));
  }
  return false;
}

// ---- Delta transfer --------------------------------------------------------

namespace Rsync {

// Blocks are about the square root of the old length, which balances the number of signatures
// against the size of a block. For two files of 1000000 bytes, before the limits apply, this gives
// blocks of 1000 bytes and 1000 of them.
sizes_t sizes(Putil::Filesize::t lNew, Putil::Filesize::t lOld) {
  // Lengths are the destination's and the source's own, but a negative one
  // (a damaged size) must not reach the square root or the logarithm.
  double o = static_cast<double>(std::max<Putil::Filesize::t>(lOld, 0));
  double n = static_cast<double>(std::max<Putil::Filesize::t>(lNew, 0));
  double bs = std::sqrt(o);
  bs = std::clamp(bs, static_cast<double>(kMinBlockSize), static_cast<double>(kMaxBlockSize));
  int blockSize = static_cast<int>(bs);
  // The division rounds down, so a shorter tail of the old file gets no signature. The limit is
  // applied in 64 bits, before the narrowing to int.
  std::int64_t count = std::max<Putil::Filesize::t>(lOld, 0) / blockSize;
  int blockCount = static_cast<int>(std::min<std::int64_t>(count, kMaxBlockCount));
  // Products below 1 (an empty file) would take the logarithm of 0 or of a
  // fraction: clamped first, they give the smallest size.
  double work = std::max(n * o / static_cast<double>(blockSize), 1.0);
  // More window and block pairs need a longer checksum to avoid chance matches. With two files of
  // 1000000 bytes and 1000-byte blocks, work is 1e9 and its base-2 logarithm about 29.9; (29.9 +
  // 7.99) / 8 is cut to 4 bytes.
  double t = std::trunc((std::log(work) / std::log(2.0) + 7.99) / 8.0);
  t = std::clamp(t, static_cast<double>(kMinChecksumSize), static_cast<double>(kMaxChecksumSize));
  return sizes_t{blockSize, blockCount, static_cast<int>(t)};
}

bool aboveRsyncThreshold(Putil::Filesize::t length) {
  // The comparison is strict: a file of exactly 700 bytes is not above the threshold.
  return length > 700;
}

std::int64_t memoryFootprint(Putil::Filesize::t lNew, Putil::Filesize::t lOld) {
  sizes_t s = sizes(lNew, lOld);
  // Counts the signatures only, not the read buffers. With 1000 blocks and 4-byte strong checksums
  // it gives 8000; the cast keeps the product in 64 bits.
  return static_cast<std::int64_t>(s.blockCount) * (s.checksumSize + 4);
}

namespace {

// The old and the new file are read in pieces at least this large: a read
// that large goes straight into the buffer here, not through the channel's
// own buffer and a copy out of it.
constexpr std::size_t kReadPiece = 256 << 10;

// For example 0x40000000 becomes 0xC0000000, a negative number. Index masks the extra bit off
// again before it compares checksums.
std::int32_t widen31(Checksum::t r) {
  // Bit 31 repeats bit 30: the 31-bit two's-complement value.
  std::uint32_t u = (r & 0x40000000u) ? (r | 0x80000000u) : r;
  return static_cast<std::int32_t>(u);
}

void md5(const unsigned char* p, std::size_t n, unsigned char out[16]) {
  Digest::Md5 m;
  m.update(p, n);
  std::string d = m.finish();
  std::memcpy(out, d.data(), 16);
}

// Makes sure that both arrays cover blockCount blocks, since later code indexes them by block
// number. The negative tests come before the casts to an unsigned size, where a negative value
// would look huge.
void checkArrays(const blockSignatures& s, const char* where) {
  std::int64_t strongNeeded = static_cast<std::int64_t>(s.blockCount) * s.checksumSize;
  if (s.blockCount < 0 || static_cast<std::size_t>(s.blockCount) > s.weakChecksum.values.size() ||
      strongNeeded < 0 || static_cast<std::size_t>(strongNeeded) > s.strongChecksum.length())
    throw Util::Transient(Pprintf::sprintf(
        "Internal error during rsync transfer (%s), please report: %d %d - %d %d",
        std::string(where), static_cast<long>(s.blockCount),
        static_cast<long>(s.weakChecksum.values.size()), static_cast<long>(strongNeeded),
        static_cast<long>(s.strongChecksum.length())));
}

}  // namespace

// Reads the old file once from its start and takes a weak and a strong checksum of each full
// block. lNew only influences the length of the strong checksum; the block size is returned both
// inside the signatures and on its own.
std::pair<blockSignatures, int> rsyncPreprocess(Channel::In& oldFile, Putil::Filesize::t lNew,
                                                Putil::Filesize::t lOld) {
  Util::debug("rsync", [] { Util::msg("preprocessing\n"); });
  sizes_t sz = sizes(lNew, lOld);
  Util::debug("rsynclog", [&] {
    Util::msg("block size = %d bytes; block count = %d; strong checksum size = %d\n",
              static_cast<long>(sz.blockSize), static_cast<long>(sz.blockCount),
              static_cast<long>(sz.checksumSize));
  });
  Trace::timer t = Trace::startTimer("Preprocessing old file");
  blockSignatures s;
  s.blockSize = sz.blockSize;
  s.checksumSize = sz.checksumSize;
  s.weakChecksum.values.resize(static_cast<std::size_t>(sz.blockCount));
  std::vector<unsigned char> strong(static_cast<std::size_t>(sz.blockCount) * sz.checksumSize);

  const std::size_t bs = static_cast<std::size_t>(sz.blockSize);
  // Less than one block is carried over between reads while blocks are still wanted, so at least
  // kReadPiece bytes stay free for the next one.
  std::vector<unsigned char> buf(bs + kReadPiece);
  oldFile.seek(0);
  int done = 0;
  std::size_t filled = 0;
  unsigned char digest[16];
  while (done < sz.blockCount) {
    std::size_t k =
        oldFile.input(reinterpret_cast<char*>(buf.data()) + filled, buf.size() - filled);
    if (k == 0) break;
    filled += k;
    std::size_t off = 0;
    while (filled - off >= bs && done < sz.blockCount) {
      const unsigned char* blk = buf.data() + off;
      s.weakChecksum.values[done] = widen31(Checksum::substring(blk, bs));
      md5(blk, bs, digest);
      // Just the first checksumSize bytes of the digest are kept, packed without gaps: block k
      // starts at k * checksumSize.
      std::memcpy(strong.data() + static_cast<std::size_t>(done) * sz.checksumSize, digest,
                  sz.checksumSize);
      ++done;
      off += bs;
    }
    // The incomplete block at the end moves to the front, where the next read completes it. The
    // ranges may overlap, hence memmove.
    std::memmove(buf.data(), buf.data() + off, filled - off);
    filled -= off;
  }
  // A file that shrank since it was measured has fewer blocks; only those
  // are announced.
  s.blockCount = done;
  s.weakChecksum.values.resize(static_cast<std::size_t>(done));
  strong.resize(static_cast<std::size_t>(done) * sz.checksumSize);
  s.strongChecksum = Bytearray::create(strong.size());
  if (!strong.empty()) std::memcpy(s.strongChecksum.data(), strong.data(), strong.size());
  Util::debug("rsynclog", [&] { Util::msg("%d blocks\n", static_cast<long>(done)); });
  Trace::showTimer(t);
  checkArrays(s, "preprocess");
  return {std::move(s), sz.blockSize};
}

decompressState makeDecompressState(const blockSignatures& sigs, Putil::Filesize::t lNew) {
  decompressState st;
  st.blockSize = sigs.blockSize;
  st.blockCount = sigs.blockCount;
  st.announced = lNew;
  return st;
}

// Rebuilds the new file from one buffer of tokens: literals come from the buffer, blocks from
// oldFile. Returns true at the end marker, false when another buffer is expected. Progress is
// reported once per call with the sum of both kinds of bytes, and not at all if the call throws.
bool rsyncDecompress(decompressState& st, Channel::In& oldFile, Channel::Out& out,
                     const progressFn& progress, const transferInstruction& ti) {
  if (st.blockSize < kMinBlockSize || st.blockSize > kMaxBlockSize)
    malformed("block size " + str(st.blockSize) + " outside " + str(kMinBlockSize) + ".." +
              str(kMaxBlockSize));
  if (st.ended) malformed("data after the end of the file");
  Reader r = readerOf(ti);
  Putil::Filesize::t wrote = 0;
  bool debugTokens = Trace::enabled("rsynctoken");
  while (r.left() > 0) {
    unsigned char c = *r.p++;
    if (c == kEnd) {
      st.ended = true;
      progress(wrote);
      return true;
    }
    if (c == kString) {
      r.need(2, "a literal");
      std::size_t len = static_cast<std::size_t>(decodeInt2(r.p));
      r.p += 2;
      r.need(len, "a literal");
      if (debugTokens)
        Util::debug("rsynctoken", [&] {
          Util::msg("decompressing string (%d bytes)\n", static_cast<long>(len));
        });
      checkRoom(st.written, static_cast<Putil::Filesize::t>(len), st.announced);
      out.output(std::string_view(reinterpret_cast<const char*>(r.p), len));
      r.p += len;
      st.written += static_cast<Putil::Filesize::t>(len);
      wrote += static_cast<Putil::Filesize::t>(len);
    } else if (c == kBlocks) {
      r.need(4, "a blocks");
      int first = decodeInt3(r.p);
      int count = decodeInt1(r.p + 3);
      r.p += 4;
      if (debugTokens)
        Util::debug("rsynctoken", [&] {
          Util::msg("decompressing %d block(s) (sequence %d->%d)\n", static_cast<long>(count),
                    static_cast<long>(first), static_cast<long>(first + count - 1));
        });
      if (count == 0) malformed("a blocks token of no block");
      // Again a subtraction, to avoid overflow: with 100 blocks, a run of 2 from block 98 is
      // accepted and a run of 3 is refused.
      if (first >= st.blockCount || count > st.blockCount - first)
        malformed("blocks " + str(first) + ".." + str(first + count - 1) + " referred to, " +
                  "the old file has " + str(st.blockCount));
      Putil::Filesize::t bytes = static_cast<Putil::Filesize::t>(count) * st.blockSize;
      checkRoom(st.written, bytes, st.announced);
      Putil::Filesize::t at = static_cast<Putil::Filesize::t>(first) * st.blockSize;
      // A run that continues where the last one stopped needs no seek. With 1000-byte blocks,
      // blocks 5..7 leave oldPos at 8000, which is where block 8 starts. This holds only if nobody
      // else moves oldFile between calls.
      if (at != st.oldPos) oldFile.seek(at);
      st.oldPos = -1;  // unknown until the whole run is copied
      st.copyBuffer.resize(kCopySlice);
      Putil::Filesize::t left = bytes;
      while (left > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<Putil::Filesize::t>(left, kCopySlice));
        std::size_t got = readFully(oldFile, st.copyBuffer.data(), n);
        // The signatures covered full blocks, so a short read means that the file no longer
        // matches them; stopping here avoids filling the output with stale buffer bytes.
        if (got < n)
          throw Util::Transient(
              "The old version of the file is shorter than its signature: "
              "it changed during the transfer");
        out.output(std::string_view(st.copyBuffer.data(), n));
        left -= static_cast<Putil::Filesize::t>(n);
      }
      st.oldPos = at + bytes;
      st.written += bytes;
      wrote += bytes;
    } else {
      malformed("unexpected token byte " + str(c));
    }
  }
  progress(wrote);
  return false;
}

// Must run before an Index is built or a window is hashed, because those use the sizes and counts
// without further range checks. The ranges are tested before checkArrays multiplies them.
void checkSignatures(const blockSignatures& s) {
  if (s.blockSize < kMinBlockSize || s.blockSize > kMaxBlockSize)
    malformed("block size " + str(s.blockSize) + " outside " + str(kMinBlockSize) + ".." +
              str(kMaxBlockSize));
  if (s.checksumSize < kMinChecksumSize || s.checksumSize > kMaxChecksumSize)
    malformed("strong checksum size " + str(s.checksumSize) + " outside " + str(kMinChecksumSize) +
              ".." + str(kMaxChecksumSize));
  if (s.blockCount < 0 || s.blockCount > kMaxBlockCount)
    malformed("block count " + str(s.blockCount) + " outside 0.." + str(kMaxBlockCount));
  checkArrays(s, "compression");
}

namespace {

// The signatures indexed for the search: buckets of (weak checksum, block)
// in one flat array, highest block first within a bucket, and a bit filter
// that rules out most windows before the bucket is touched.
struct Index {
  struct Entry {
    std::uint32_t weak;
    std::uint32_t block;
  };
  std::uint32_t mask = 0;            // buckets - 1
  std::uint32_t filterMask = 0;      // filter bytes - 1
  std::vector<std::uint32_t> start;  // bucket b is entries[start[b] .. start[b + 1])
  std::vector<Entry> entries;
  std::vector<unsigned char> filter;

  explicit Index(const blockSignatures& s) {
    // p is the first power of two from 32 up that reaches the block count, at most 2^20, and there
    // are twice as many buckets. For 1000 blocks p is 1024, with 2048 buckets and a filter of 8192
    // bytes. Powers of two let a mask replace a division.
    std::uint32_t p = 32;
    while (p < static_cast<std::uint32_t>(s.blockCount) && p < (1u << 20)) p *= 2;
    std::uint32_t len = 2 * p;
    mask = len - 1;
    filterMask = 4 * len - 1;
    start.assign(len + 1, 0);
    filter.assign(4 * len, 0);
    entries.resize(static_cast<std::size_t>(s.blockCount));
    for (int k = 0; k < s.blockCount; ++k) {
      std::uint32_t r = static_cast<std::uint32_t>(s.weakChecksum.values[k]) & Checksum::kMask;
      // Counts are stored one place further on, so that the running sum below turns them into
      // start offsets. Two blocks in bucket 0 and one in bucket 2 give 0,2,0,1 and then 0,2,2,3:
      // bucket 1 is empty and bucket 2 starts at entry 2.
      ++start[(r & mask) + 1];
      // The masked checksum has 31 bits, so r >> 28 is 0..7 and selects a bit within the byte.
      filter[(r >> 5) & filterMask] |= static_cast<unsigned char>(1u << (r >> 28));
    }
    for (std::uint32_t b = 0; b < len; ++b) start[b + 1] += start[b];
    // A moving copy of the offsets: start itself must stay intact for lookup.
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    // Going down from the last block is what puts the highest block first in each bucket.
    for (int k = s.blockCount - 1; k >= 0; --k) {
      std::uint32_t r = static_cast<std::uint32_t>(s.weakChecksum.values[k]) & Checksum::kMask;
      entries[fill[r & mask]++] = Entry{r, static_cast<std::uint32_t>(k)};
    }
  }
  // False proves that no block has this weak checksum. True may be a coincidence, as different
  // checksums can share a bit, so lookup still has to decide.
  bool admits(std::uint32_t r) const { return (filter[(r >> 5) & filterMask] >> (r >> 28)) & 1; }
};

struct Counters {
  long hitHit = 0, hitMiss = 0, missMiss = 0;
};

// The block whose signature the window has, or -1.
int lookup(const Index& ix, const blockSignatures& s, std::uint32_t r, const unsigned char* w,
           Counters& c) {
  std::uint32_t b = r & ix.mask;
  std::uint32_t i = ix.start[b], e = ix.start[b + 1];
  if (i == e) {
    ++c.missMiss;
    return -1;
  }
  unsigned char digest[16];
  bool haveDigest = false;
  const std::size_t cs = static_cast<std::size_t>(s.checksumSize);
  for (; i < e; ++i) {
    if (ix.entries[i].weak != r) continue;
    // The digest of the window is costly, so it is computed only once a weak checksum agrees, and
    // then reused for the other candidates in the bucket.
    if (!haveDigest) {
      md5(w, static_cast<std::size_t>(s.blockSize), digest);
      haveDigest = true;
    }
    std::uint32_t k = ix.entries[i].block;
    std::size_t pos = static_cast<std::size_t>(k) * cs;
    if (pos + cs > s.strongChecksum.length())
      throw Util::Transient(Pprintf::sprintf(
          "Internal error during rsync transfer, please report: k:%d/%d pos:%d csSize:%d dim:%d",
          static_cast<long>(k), static_cast<long>(s.blockCount), static_cast<long>(pos),
          static_cast<long>(cs), static_cast<long>(s.strongChecksum.length())));
    if (std::memcmp(digest, s.strongChecksum.data() + pos, cs) == 0) {
      ++c.hitHit;
      return static_cast<int>(k);
    }
  }
  // Also counts windows whose bucket held only other weak checksums. Windows the filter turned
  // away in the rolling search are in none of the counters.
  ++c.hitMiss;
  return -1;
}

// The miss loop: rolls the window from offset wo (its checksum r not yet
// rolled in, `first` the byte going out) over every window that starts at
// or before `last`, consulting the index only for checksums the filter
// admits. Returns the offset of the first window that matched (with k set)
// or last + 1. Kept out of the coroutine so that its state lives in
// registers rather than in the coroutine's frame.
std::size_t rollUntilHit(const Index& ix, const blockSignatures& s, const Checksum::rollTable& tab,
                         const unsigned char* buf, std::size_t wo, std::size_t last, std::size_t bs,
                         std::uint32_t& r, unsigned char& first, int& k, Counters& c) {
  // Checksum::roll, with the residue kept modulo 2^32 between steps: the
  // low 31 bits come out the same, and the dependency from one window to
  // the next shrinks to a multiplication and an addition.
  std::uint32_t u = r, rr = r;
  unsigned char out = first;
  const unsigned char* filter = ix.filter.data();
  const std::uint32_t filterMask = ix.filterMask;
  k = -1;
  for (; wo <= last; ++wo) {
    // Brings in the byte at the end of the new window and takes out the one just before its start.
    // Since 2^31 divides 2^32, letting u wrap does not disturb the low 31 bits.
    u = Checksum::kBase * u + (Checksum::kBase * buf[wo + bs - 1] - tab.entry[out]);
    rr = u & Checksum::kMask;
    out = buf[wo];
    if ((filter[(rr >> 5) & filterMask] >> (rr >> 28)) & 1) {
      k = lookup(ix, s, rr, buf + wo, c);
      if (k >= 0) break;
    }
  }
  // Without a match these describe the last window examined, which starts one byte before the
  // returned offset. The caller needs exactly that to roll on after a refill. If wo was already
  // past last, r and first come back unchanged.
  r = rr;
  first = out;
  return wo;
}

}  // namespace

// Slides a window of one block over the new file and queues a block token where it matches,
// literals elsewhere. With 1000-byte blocks and a 2500-byte file whose bytes 300..1299 equal old
// block 4, and no other match, it queues 300 literal bytes, block 4 and then 1200 literal bytes.
Lwt::thread<void> rsyncCompress(std::shared_ptr<const blockSignatures> sigs,
                                std::shared_ptr<Channel::In> newFile, Putil::Filesize::t lNew,
                                progressFn progress, transmitFn transmit) {
  Util::debug("rsync", [] { Util::msg("compressing\n"); });
  const blockSignatures& s = *sigs;
  checkSignatures(s);
  const std::size_t bs = static_cast<std::size_t>(s.blockSize);
  // Rounded up to a multiple of 8192: blocks of 1000 bytes give 263144, hence 270336. At least two
  // blocks must fit, so that a refill has room for a whole block after the carried-over bytes.
  const std::size_t bufSize =
      (std::max(2 * bs, bs + kReadPiece) + 8191) & ~static_cast<std::size_t>(8191);
  PV_ASSERT(bufSize >= 2 * bs);
  Util::debug("rsynclog", [&] {
    Util::msg("compression buffer size = %d bytes\n", static_cast<long>(bufSize));
  });
  Util::debug("rsynclog", [&] { Util::msg("block size = %d bytes\n", static_cast<long>(bs)); });
  Trace::timer timer = Trace::startTimer("Compressing the new file");
  auto q = makeQueue(s.blockSize, std::move(progress), std::move(transmit));

  Index ix(s);
  Util::debug("rsynclog",
              [&] { Util::msg("%d hash table entries\n", static_cast<long>(ix.mask) + 1); });
  Util::debug("rsynclog", [&] {
    long empty = 0, used = 0, collided = 0;
    for (std::uint32_t b = 0; b <= ix.mask; ++b) {
      std::uint32_t n = ix.start[b + 1] - ix.start[b];
      if (n == 0)
        ++empty;
      else
        ++used;
      if (n > 1) ++collided;
    }
    Util::msg("%d empty, %d used, %d collided\n", empty, used, collided);
  });
  const Checksum::rollTable tab = Checksum::init(bs);
  const bool debugTokens = q->debugTokens;

  std::vector<unsigned char> buffer(bufSize);
  unsigned char* buf = buffer.data();
  // Bytes from unsent up to wo are scanned but not yet queued, and valid is the end of the data.
  // Setting all three to bufSize makes the buffer look full and used up, so the first round goes
  // straight to the refill.
  std::size_t wo = bufSize, unsent = bufSize, valid = bufSize;
  Putil::Filesize::t readSoFar = 0;
  Counters c;
  std::uint32_t r = 0;
  unsigned char first = 0;
  bool fresh = true;
  auto literal = [&](std::size_t from, std::size_t to) {
    return TokenString{std::string_view(reinterpret_cast<const char*>(buf) + from, to - from)};
  };

  for (;;) {
    if (wo + bs > valid) {
      // The buffer is left partly filled only when a read has come up short or lNew has been
      // reached, so there is nothing more to fetch.
      if (valid != bufSize) break;  // the new file is exhausted
      // These literals must be queued and awaited before the move below, which overwrites the
      // bytes the token views.
      if (wo > unsent) {
        Lwt::thread<void> th = queueToken(q, literal(unsent, wo));
        co_await th;
      }
      std::size_t kept = valid - wo;
      std::memmove(buf, buf + wo, kept);
      std::size_t room = bufSize - kept;
      // Stops at lNew even if the file has grown since, so the data stays within the announced
      // length; the lower bound of 0 covers a negative lNew.
      std::size_t want = static_cast<std::size_t>(
          std::min<Putil::Filesize::t>(std::max<Putil::Filesize::t>(lNew - readSoFar, 0),
                                       static_cast<Putil::Filesize::t>(room)));
      std::size_t got = readFully(*newFile, reinterpret_cast<char*>(buf) + kept, want);
      readSoFar += static_cast<Putil::Filesize::t>(got);
      wo = unsent = 0;
      valid = kept + got;
      if (debugTokens) {
        Util::debug("rsynctoken", [] { Util::msg("updating the compression buffer\n"); });
        Util::debug("rsynctoken",
                    [&] { Util::msg("new length = %d bytes\n", static_cast<long>(valid)); });
      }
      continue;
    }
    int k;
    // After a jump there is no previous window to roll from, so the checksum is computed in full.
    // Otherwise r and first still describe the window one byte back, whose first byte may already
    // have been moved out of the buffer.
    if (fresh) {
      r = Checksum::substring(buf + wo, bs);
      first = buf[wo];
      k = lookup(ix, s, r, buf + wo, c);
    } else {
      r = Checksum::roll(tab, r, first, buf[wo + bs - 1]);
      first = buf[wo];
      k = ix.admits(r) ? lookup(ix, s, r, buf + wo, c) : -1;
    }
    if (k < 0) {
      // valid - bs is the last offset at which a whole window still fits. A hit comes back with k
      // set and wo at the matching window, and goes on to the tokens below.
      wo = rollUntilHit(ix, s, tab, buf, wo + 1, valid - bs, bs, r, first, k, c);
      if (k < 0) {
        fresh = false;  // the window went past the buffer: refill and go on rolling
        continue;
      }
    }
    // The literals go first: the receiver writes tokens in the order they arrive, so this order is
    // the order of the file.
    if (wo > unsent) {
      Lwt::thread<void> th = queueToken(q, literal(unsent, wo));
      co_await th;
    }
    Lwt::thread<void> th = queueToken(q, TokenBlock{k});
    co_await th;
    // The search resumes after the matched block, so matches do not overlap and each byte is sent
    // once.
    wo += bs;
    unsent = wo;
    fresh = true;
  }
  // The rest after the last match, including a tail shorter than a block, which cannot fill a
  // window.
  if (valid > unsent) {
    Lwt::thread<void> th = queueToken(q, literal(unsent, valid));
    co_await th;
  }
  Lwt::thread<void> end = queueToken(q, TokenEnd{});
  co_await end;
  Lwt::thread<void> last = flushQueue(q, true);
  co_await last;
  Util::debug("rsynclog", [&] {
    // The test for zero hits also avoids a division by zero when no lookup reached a bucket with
    // entries.
    long rate = c.hitHit == 0 ? 0 : 100 * c.hitHit / (c.hitHit + c.hitMiss);
    Util::msg("hit-hit = %d, hit-miss = %d, miss-miss = %d, hit rate = %d%%\n", c.hitHit, c.hitMiss,
              c.missMiss, rate);
  });
  Trace::showTimer(timer);
}

}  // namespace Rsync

void init() {}

}  // namespace Transfer
