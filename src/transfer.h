// File contents in transit: a stream of tokens (literal bytes, runs of the
// destination's old blocks, the end) packed into token buffers, the literal
// sender and receiver, and the rsync-style delta of a new version against
// the old one the destination holds.
//
// Nothing here touches the network. The sending side hands every full token
// buffer to a transmit function of its caller; the receiving side is fed
// each buffer that arrived, in order. The destination never trusts what the
// peer sent: signatures and tokens are checked against named limits and
// against what the destination itself knows (its block count, the announced
// length), and a violation fails that one transfer with Util::Transient.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bytearray.h"
#include "lwt/lwt.h"
#include "pbase/marshal.h"
#include "putil.h"
#include "system/channel.h"

namespace Transfer {

// ---- Token format ----------------------------------------------------------

// Token buffers never exceed this many bytes, on the wire or here.
inline constexpr std::size_t kBufferSize = 65500;
// The longest literal token's data: a buffer holding only it.
inline constexpr std::size_t kMaxLiteral = kBufferSize - 3;
// A blocks token covers at most this many consecutive blocks.
inline constexpr int kMaxRun = 255;

inline constexpr unsigned char kString = 'S';
inline constexpr unsigned char kBlocks = 'B';
inline constexpr unsigned char kEnd = 'E';

// Little-endian fields of tokens; an out-of-range value is an assertion
// failure (the producer's bug, never the peer's).
void encodeInt1(unsigned char* p, int v);
void encodeInt2(unsigned char* p, int v);
void encodeInt3(unsigned char* p, int v);
inline int decodeInt1(const unsigned char* p) {
  return p[0];
}
inline int decodeInt2(const unsigned char* p) {
  return p[0] | (p[1] << 8);
}
inline int decodeInt3(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16);
}

// One token buffer as handed over: the tokens are the `length` bytes of
// `buffer` starting at `offset`.
struct transferInstruction {
  Bytearray::t buffer;
  std::size_t offset = 0;
  std::size_t length = 0;
};

// What a producer hands to the queue. A literal is a slice of the producer's
// memory, copied into the token buffer before the queue call finishes.
struct TokenString {
  std::string_view data;
};
struct TokenBlock {
  int block = 0;
};
struct TokenEnd {};
using token = std::variant<TokenString, TokenBlock, TokenEnd>;

// Carries one token buffer to the destination. The buffer is refilled as
// soon as the returned thread has finished.
using transmitFn = std::function<Lwt::thread<void>(transferInstruction)>;
// Bytes of the file accounted for: per transmitted buffer on the sending
// side, per literal token (or per buffer, for deltas) on the receiving one.
using progressFn = std::function<void(Putil::Filesize::t)>;

// Packs tokens into one reused buffer, merging consecutive literal pieces
// and consecutive block numbers while the buffer has room.
struct tokenQueue {
  struct None {};
  struct Str {
    std::size_t length;  // of the literal token that ends the buffer
  };
  struct Block {
    int next;  // the block number that would extend the final blocks token
  };

  Bytearray::t buffer;
  std::variant<None, Str, Block> lastToken;
  std::size_t pos = 0;
  Putil::Filesize::t fileBytes = 0;
  int blockSize = 0;

  progressFn progress;
  transmitFn transmit;
  bool debugTokens = false;
  // Handed back by every queue call that did not have to wait.
  Lwt::thread<void> done;
};

std::shared_ptr<tokenQueue> makeQueue(int blockSize, progressFn progress, transmitFn transmit);
// Finishes at once unless a full buffer has to be transmitted first.
Lwt::thread<void> queueToken(std::shared_ptr<tokenQueue> q, token t);
Lwt::thread<void> flushQueue(std::shared_ptr<tokenQueue> q, bool condition);

// ---- Literal transfer ------------------------------------------------------

// Sends at most `length` bytes of the file (fewer when it ends early), then
// the end token.
Lwt::thread<void> send(std::shared_ptr<Channel::In> file, Putil::Filesize::t length,
                       progressFn progress, transmitFn transmit);

// What the destination knows of the file being received: the length the
// source announced, and how much of it the received tokens have covered.
struct receiveState {
  Putil::Filesize::t announced = 0;
  Putil::Filesize::t written = 0;
  bool ended = false;
};

// Writes the literal tokens of one buffer; true once the end token was met
// (what follows it is ignored). Fails on anything but literal and end
// tokens, a token running past the buffer, or data beyond the announced
// length.
bool receive(Channel::Out& out, receiveState& st, const progressFn& progress,
             const transferInstruction& ti);

// ---- Delta transfer --------------------------------------------------------

namespace Rsync {

// Limits of a signature, checked wherever one comes from the peer.
inline constexpr int kMinBlockSize = 700;
inline constexpr int kMaxBlockSize = 131072;
inline constexpr int kMinChecksumSize = 2;
inline constexpr int kMaxChecksumSize = 16;
inline constexpr int kMaxBlockCount = 1 << 24;

// The destination's signature of its old version of the file.
struct blockSignatures {
  int blockSize = 0;
  int blockCount = 0;
  int checksumSize = 0;
  // Entry k is block k's weak checksum (31 bits, bit 31 repeating bit 30).
  Marshal::Int32Array weakChecksum;
  // checksumSize leading bytes of block k's MD5 digest at k * checksumSize.
  Bytearray::t strongChecksum;
  static constexpr auto marshalFields() {
    return std::tuple{&blockSignatures::blockSize, &blockSignatures::blockCount,
                      &blockSignatures::checksumSize, &blockSignatures::weakChecksum,
                      &blockSignatures::strongChecksum};
  }
};

struct sizes_t {
  int blockSize;
  int blockCount;
  int checksumSize;
};
// The block size grows with the square root of the old length, the strong
// checksum with the logarithm of the work of finding a false match.
sizes_t sizes(Putil::Filesize::t lNew, Putil::Filesize::t lOld);

bool aboveRsyncThreshold(Putil::Filesize::t length);
// Bytes of signature memory a transfer of these lengths needs.
std::int64_t memoryFootprint(Putil::Filesize::t lNew, Putil::Filesize::t lOld);

// Destination: the signatures of the old file (read from its start) and the
// block size the decompressor will use.
std::pair<blockSignatures, int> rsyncPreprocess(Channel::In& oldFile, Putil::Filesize::t lNew,
                                                Putil::Filesize::t lOld);

// Destination: what the decompressor checks the peer's tokens against.
// Blocks are copied from the old file in slices of this many bytes.
inline constexpr std::size_t kCopySlice = 65536;
struct decompressState {
  int blockSize = 0;
  int blockCount = 0;
  Putil::Filesize::t announced = 0;
  Putil::Filesize::t written = 0;
  bool ended = false;
  // Where the old file is read next (-1: unknown), so that a run of blocks
  // that follows the previous one needs no seek. Nothing else may read the
  // old file during the transfer.
  Putil::Filesize::t oldPos = -1;
  std::vector<char> copyBuffer;
};
decompressState makeDecompressState(const blockSignatures& sigs, Putil::Filesize::t lNew);

// Destination: rebuilds the part of the new file one token buffer describes;
// true once the end token was met. Every token is checked first: a block
// outside the old file's signed blocks, a count of 0, a token running past
// the buffer, output beyond the announced length, an unknown token byte, or
// an old file shorter than its blocks fail with Util::Transient.
bool rsyncDecompress(decompressState& st, Channel::In& oldFile, Channel::Out& out,
                     const progressFn& progress, const transferInstruction& ti);

// Source: fails with Util::Transient unless the peer's signatures are within
// the limits above and their arrays hold what they announce.
void checkSignatures(const blockSignatures& sigs);

// Source: the new file (at most lNew bytes of it) as tokens against the
// signatures, handed to transmit buffer by buffer.
Lwt::thread<void> rsyncCompress(std::shared_ptr<const blockSignatures> sigs,
                                std::shared_ptr<Channel::In> newFile, Putil::Filesize::t lNew,
                                progressFn progress, transmitFn transmit);

}  // namespace Rsync

void init();

}  // namespace Transfer
