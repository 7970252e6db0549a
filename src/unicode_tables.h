// The fixed character tables behind Unicode: generated from the Unicode
// Character Database by scripts/gen_unicode_tables.py into unicode_tables.cpp.
// Names compare and hash through them, so their contents are part of what
// archives and peers rely on: regenerate, never edit by hand.
#pragma once

#include <cstdint>

namespace Unicode_tables {

void init();

// Two lookups per mapping, each by the bytes of a UTF-8 sequence: the
// case-folding decomposition (fold_*) and the case-preserving decomposition
// (decomp_*).
//   *_ascii[b]     the replacement of an ASCII byte.
//   *_first[i]     block number; i = lead - 0xC0 for a two-byte character,
//                  64 * (lead - 0xE0) + (second - 0x80) for a three-byte one.
//   *_second[64 * block + (last - 0x80)]
//                  0: unchanged, 1: Hangul syllable (when the code point is
//                  one), n >= 2: the replacement is at 256 * (n - 2) + the
//                  same entry of *_low in *_pool.
//   *_pool         a length byte followed by that many UTF-8 bytes.
constexpr int kFoldBlocks = 57;
constexpr int kDecompBlocks = 45;
constexpr int kFoldPoolSize = 4335;
constexpr int kDecompPoolSize = 5167;

extern const unsigned char fold_ascii[128];
extern const unsigned char fold_first[1024];
extern const unsigned char fold_second[kFoldBlocks * 64];
extern const unsigned char fold_low[kFoldBlocks * 64];
extern const unsigned char fold_pool[kFoldPoolSize];

extern const unsigned char decomp_ascii[128];
extern const unsigned char decomp_first[1024];
extern const unsigned char decomp_second[kDecompBlocks * 64];
extern const unsigned char decomp_low[kDecompBlocks * 64];
extern const unsigned char decomp_pool[kDecompPoolSize];

// Canonical combining classes of U+0000-U+FFFF: class_index[code >> 8] is a
// page number (0: every class is 0), class_pages[256 * page + (code & 0xFF)]
// the class.
extern const unsigned char class_index[256];
extern const unsigned char class_pages[];

// Characters that may join the one before them: combinable_index[code >> 8]
// is 0 (none of the page), 255 (all of it) or n, the page's bitmap being the
// 32 bytes at 32 * (n - 1) in combinable_bitmaps, low bit first.
extern const unsigned char combinable_index[256];
extern const unsigned char combinable_bitmaps[];

// Composition pairs other than Hangul: compose_seconds holds, sorted by the
// second character, triples (second, start, count); the pairs of that second
// character are compose_pairs[2 * start ...], (first, composite) sorted by
// the first character.
constexpr int kComposeSeconds = 53;
constexpr int kComposePairs = 917;
extern const std::uint16_t compose_seconds[kComposeSeconds * 3];
extern const std::uint16_t compose_pairs[kComposePairs * 2];

}  // namespace Unicode_tables
