#include "unicode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "unicode_tables.h"

namespace Unicode {

namespace {

namespace T = Unicode_tables;

using Byte = unsigned char;

constexpr unsigned kHangulFirst = 0xAC00;
constexpr unsigned kHangulLast = 0xD7A3;
constexpr unsigned kLFirst = 0x1100, kLLast = 0x1112;
constexpr unsigned kVFirst = 0x1161, kVLast = 0x1175;
constexpr unsigned kTBase = 0x11A7, kTFirst = 0x11A8, kTLast = 0x11C2;
constexpr unsigned kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount;

inline bool cont(Byte b) {
  return (b & 0xC0) == 0x80;
}

const Byte* bytes(std::string_view s) {
  return reinterpret_cast<const Byte*>(s.data());
}

// One character of the lenient form at p[i]: its code point and length, or a
// length of 0 when the text is malformed there.
struct Decoded {
  unsigned code;
  std::size_t len;
};

Decoded decodeLenient(const Byte* p, std::size_t i, std::size_t n) {
  Byte c = p[i];
  if (c < 0x80) return {c, 1};
  if (c < 0xC2) return {0, 0};
  if (c < 0xE0) {
    if (i + 1 >= n || !cont(p[i + 1])) return {0, 0};
    return {((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu), 2};
  }
  if (c < 0xF0) {
    if (i + 2 >= n || !cont(p[i + 1]) || !cont(p[i + 2])) return {0, 0};
    unsigned code = ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
    if (code < 0x800) return {0, 0};
    return {code, 3};
  }
  // Lead bytes above F4 give values past U+10FFFF and so are malformed.
  if (i + 3 >= n || !cont(p[i + 1]) || !cont(p[i + 2]) || !cont(p[i + 3])) return {0, 0};
  unsigned code = ((c - 0xF0u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
                  (p[i + 3] & 0x3Fu);
  if (code < 0x10000 || code > 0x10FFFF) return {0, 0};
  return {code, 4};
}

// Writes the UTF-8 encoding of code at out[n], within limit; Invalid when it
// does not fit.
std::size_t encodeChar(unsigned code, char* out, std::size_t n, std::size_t limit) {
  auto put = [&](unsigned b) { out[n++] = static_cast<char>(b); };
  std::size_t len = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
  if (n + len > limit) throw Invalid();
  switch (len) {
    case 1:
      put(code);
      break;
    case 2:
      put(0xC0 | (code >> 6));
      put(0x80 | (code & 0x3F));
      break;
    case 3:
      put(0xE0 | (code >> 12));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
      break;
    default:
      put(0xF0 | (code >> 18));
      put(0x80 | ((code >> 12) & 0x3F));
      put(0x80 | ((code >> 6) & 0x3F));
      put(0x80 | (code & 0x3F));
      break;
  }
  return n;
}

int combiningClass(unsigned code) {
  if (code > 0xFFFF) return 0;
  return T::class_pages[256 * T::class_index[code >> 8] + (code & 0xFF)];
}

bool combinable(unsigned code) {
  if (code > 0xFFFF) return false;
  Byte e = T::combinable_index[code >> 8];
  if (e == 0) return false;
  if (e == 255) return true;
  return (T::combinable_bitmaps[32 * (e - 1) + ((code & 0xFF) >> 3)] >> (code & 7)) & 1;
}

struct Mapping {
  const Byte* ascii;
  const Byte* first;
  const Byte* second;
  const Byte* low;
  const Byte* pool;
};

const Mapping kFold = {T::fold_ascii, T::fold_first, T::fold_second, T::fold_low, T::fold_pool};
const Mapping kDecomp = {T::decomp_ascii, T::decomp_first, T::decomp_second, T::decomp_low,
                         T::decomp_pool};

// Class of the character starting at p (ASCII and four-byte characters are
// starters).
int classAt(const Byte* p) {
  if (p[0] < 0xC0 || p[0] >= 0xF0) return 0;
  if (p[0] < 0xE0) return combiningClass(((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu));
  return combiningClass(((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu));
}

// Stable sort of every run of non-starters by combining class, in place.
// The result is that of an insertion sort that moves each character back
// past the characters of greater class before it; sorting a run only once it
// is found out of order keeps a long run of marks from taking quadratic time.
void sortRun(Byte* o, std::size_t n) {
  struct Mark {
    int cls;
    std::size_t at, len;
  };
  std::vector<Mark> marks;
  for (std::size_t i = 0; i < n;) {
    std::size_t len = o[i] < 0xE0 ? 2 : 3;
    marks.push_back({classAt(o + i), i, len});
    i += len;
  }
  std::stable_sort(marks.begin(), marks.end(),
                   [](const Mark& x, const Mark& y) { return x.cls < y.cls; });
  std::string copy(reinterpret_cast<const char*>(o), n);
  std::size_t w = 0;
  for (const Mark& m : marks) {
    std::copy(copy.begin() + static_cast<std::ptrdiff_t>(m.at),
              copy.begin() + static_cast<std::ptrdiff_t>(m.at + m.len), o + w);
    w += m.len;
  }
}

void reorder(Byte* o, std::size_t n) {
  int prev = 0;
  std::size_t runStart = 0;  // just after the last starter
  for (std::size_t i = 0; i < n;) {
    Byte b = o[i];
    if (b < 0x80) {
      prev = 0;
      runStart = ++i;
      continue;
    }
    std::size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    int c = classAt(o + i);
    if (c == 0) {
      prev = 0;
      i += len;
      runStart = i;
      continue;
    }
    if (prev <= c) {
      prev = c;
      i += len;
      continue;
    }
    std::size_t end = i;
    while (end < n && o[end] >= 0x80 && o[end] < 0xF0 && classAt(o + end) != 0)
      end += o[end] < 0xE0 ? 2 : 3;
    sortRun(o + runStart, end - runStart);
    prev = 0;
    i = runStart = end;
  }
}

// Writes the mapping of s into out (three times its length at most) and
// reorders it; false when s is malformed.
bool mapInto(std::string_view s, const Mapping& m, std::string& out) {
  const Byte* p = bytes(s);
  const std::size_t len = s.size();
  out.assign(3 * len, '\0');
  Byte* o = reinterpret_cast<Byte*>(out.data());
  std::size_t n = 0;
  // Reordering starts at the first character that may not be a starter;
  // everything before it is ASCII or four-byte characters.
  std::size_t unordered = std::string::npos;
  for (std::size_t i = 0; i < len;) {
    Byte c = p[i];
    if (c < 0x80) {
      do {
        o[n++] = m.ascii[c];
        if (++i == len) break;
        c = p[i];
      } while (c < 0x80);
      continue;
    }
    Decoded d = decodeLenient(p, i, len);
    if (d.len == 0) return false;
    if (d.len == 4) {
      std::copy(p + i, p + i + 4, o + n);
      n += 4;
      i += 4;
      continue;
    }
    if (unordered == std::string::npos) unordered = n;
    unsigned block = d.len == 2 ? m.first[c - 0xC0] : m.first[64 * (c - 0xE0) + (p[i + 1] - 0x80)];
    unsigned at = 64 * block + (p[i + d.len - 1] - 0x80);
    unsigned e = m.second[at];
    if (e == 1 && d.code >= kHangulFirst && d.code <= kHangulLast) {
      unsigned sIndex = d.code - kHangulFirst;
      char* w = reinterpret_cast<char*>(o);
      n = encodeChar(0x1100 + sIndex / kNCount, w, n, out.size());
      n = encodeChar(kVFirst + (sIndex % kNCount) / kTCount, w, n, out.size());
      if (sIndex % kTCount != 0) n = encodeChar(kTBase + sIndex % kTCount, w, n, out.size());
    } else if (e >= 2) {
      const Byte* r = m.pool + 256 * (e - 2) + m.low[at];
      std::copy(r + 1, r + 1 + r[0], o + n);
      n += r[0];
    } else {
      std::copy(p + i, p + i + d.len, o + n);
      n += d.len;
    }
    i += d.len;
  }
  if (unordered != std::string::npos) reorder(o + unordered, n - unordered);
  out.resize(n);
  return true;
}

std::string latin1Lowercase(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    Byte b = static_cast<Byte>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xDE))
      ch = static_cast<char>(b + 0x20);
  }
  return out;
}

int compareBytes(std::string_view a, std::string_view b) {
  int r = a.compare(b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

bool hasNonAscii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) { return static_cast<Byte>(ch) >= 0x80; });
}

// The ASCII fast path of both comparisons; key() is taken of both texts as
// soon as a byte is not ASCII. With restMayVanish, the key of a longer text
// may still equal the shorter one's when its rest is not ASCII (the rest can
// fold away entirely), so the keys decide there too: deciding by length would
// make two names equal to a third but not to each other. Decomposition never
// empties a text, so the case-sensitive order can decide by length.
template <bool restMayVanish, typename Key>
int compareWith(std::string_view a, std::string_view b, const Byte* ascii, Key key) {
  const Byte* p = bytes(a);
  const Byte* q = bytes(b);
  std::size_t m = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < m; i++) {
    if (p[i] >= 0x80 || q[i] >= 0x80) return compareBytes(key(a), key(b));
    Byte x = ascii[p[i]], y = ascii[q[i]];
    if (x != y) return x < y ? -1 : 1;
  }
  if (restMayVanish && (hasNonAscii(a.substr(m)) || hasNonAscii(b.substr(m))))
    return compareBytes(key(a), key(b));
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

unsigned composePair(unsigned first, unsigned second) {
  if (first >= kLFirst && first <= kLLast && second >= kVFirst && second <= kVLast)
    return kHangulFirst + ((first - kLFirst) * kVCount + (second - kVFirst)) * kTCount;
  if (first >= kHangulFirst && first <= kHangulLast && (first - kHangulFirst) % kTCount == 0 &&
      second >= kTFirst && second <= kTLast)
    return first + (second - kTBase);
  const std::uint16_t* s = T::compose_seconds;
  int lo = 0, hi = T::kComposeSeconds;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (s[3 * mid] < second)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == T::kComposeSeconds || s[3 * lo] != second) return 0;
  int from = s[3 * lo + 1], to = from + s[3 * lo + 2];
  const std::uint16_t* pairs = T::compose_pairs;
  while (from < to) {
    int mid = (from + to) / 2;
    if (pairs[2 * mid] < first)
      from = mid + 1;
    else
      to = mid;
  }
  if (from < s[3 * lo + 1] + s[3 * lo + 2] && pairs[2 * from] == first) return pairs[2 * from + 1];
  return 0;
}

std::string composeOrThrow(std::string_view s) {
  const Byte* p = bytes(s);
  const std::size_t len = s.size();
  std::string out(len, '\0');
  char* o = out.data();
  std::size_t n = 0;
  bool havePrev = false;
  unsigned prev = 0;
  std::size_t prevAt = 0;
  for (std::size_t i = 0; i < len;) {
    Decoded d = decodeLenient(p, i, len);
    if (d.len == 0) return std::string(s);
    i += d.len;
    if (combinable(d.code)) {
      if (!havePrev) return std::string(s);
      if (unsigned r = composePair(prev, d.code)) {
        n = encodeChar(r, o, prevAt, len);
        prev = r;
        continue;
      }
    }
    prevAt = n;
    n = encodeChar(d.code, o, n, len);
    prev = d.code;
    havePrev = true;
  }
  out.resize(n);
  return out;
}

bool inRange(Byte b, Byte lo, Byte hi) {
  return b >= lo && b <= hi;
}

// Length of the well-formed sequence at p[i] in the shapes of protect(), or 0.
std::size_t protectedShape(const Byte* p, std::size_t i, std::size_t n) {
  struct Shape {
    Byte lo[4], hi[4];
    std::size_t len;
  };
  static constexpr Shape shapes[] = {
      {{0x01}, {0x7F}, 1},
      {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
      {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
      {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
      {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
      {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
      {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
      {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
      {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
  };
  for (const Shape& sh : shapes) {
    if (i + sh.len > n) continue;
    bool ok = true;
    for (std::size_t k = 0; k < sh.len && ok; k++) ok = inRange(p[i + k], sh.lo[k], sh.hi[k]);
    if (ok) return sh.len;
  }
  return 0;
}

}  // namespace

void init() {}

std::string normalize(std::string_view s) {
  std::string out;
  if (!mapInto(s, kFold, out)) return latin1Lowercase(s);
  return out;
}

std::string decompose(std::string_view s) {
  std::string out;
  if (!mapInto(s, kDecomp, out)) return std::string(s);
  return out;
}

int case_insensitive_compare(std::string_view a, std::string_view b) {
  return compareWith<true>(a, b, T::fold_ascii, normalize);
}

int case_sensitive_compare(std::string_view a, std::string_view b) {
  return compareWith<false>(a, b, T::decomp_ascii, decompose);
}

std::string compose(std::string_view s) {
  try {
    return composeOrThrow(s);
  } catch (const Invalid&) {
    // A composite never encodes longer than its parts; should the tables
    // ever say otherwise, the text is left as it was.
    return std::string(s);
  }
}

std::string to_utf_16(std::string_view s) {
  const Byte* p = bytes(s);
  std::string out(2 * s.size() + 2, '\0');
  std::size_t n = 0;
  auto unit = [&](unsigned u) {
    out[n++] = static_cast<char>(u & 0xFF);
    out[n++] = static_cast<char>(u >> 8);
  };
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decodeLenient(p, i, s.size());
    if (d.len == 0) throw Invalid();
    if (d.code < 0x10000) {
      unit(d.code);
    } else {
      unit(0xD800 + ((d.code - 0x10000) >> 10));
      unit(0xDC00 + ((d.code - 0x10000) & 0x3FF));
    }
    i += d.len;
  }
  out.resize(n + 2);
  return out;
}

std::string from_utf_16(std::string_view s) {
  const Byte* p = bytes(s);
  const std::size_t len = s.size();
  std::string out(3 * len / 2, '\0');
  std::size_t n = 0;
  std::size_t i = 0;
  for (; i + 1 < len; i += 2) {
    unsigned u = p[i] | (p[i + 1] << 8);
    if (u == 0) {
      out.resize(n);
      return out;
    }
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < len) {
      unsigned v = p[i + 2] | (p[i + 3] << 8);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        n = encodeChar(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00), out.data(), n, out.size());
        i += 2;
        continue;
      }
    }
    n = encodeChar(u, out.data(), n, out.size());
  }
  if (i < len) throw Invalid();
  out.resize(n);
  return out;
}

bool check_utf_8(std::string_view s) {
  const Byte* p = bytes(s);
  for (std::size_t i = 0; i < s.size();) {
    if (p[i] == 0) return false;
    Decoded d = decodeLenient(p, i, s.size());
    if (d.len == 0) return false;
    if ((d.code >= 0xD800 && d.code <= 0xDFFF) || d.code == 0xFFFE || d.code == 0xFFFF)
      return false;
    i += d.len;
  }
  return true;
}

std::string protect(std::string_view s) {
  const Byte* p = bytes(s);
  std::string out(2 * s.size(), '\0');
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (std::size_t len = protectedShape(p, i, s.size())) {
      std::copy(p + i, p + i + len, out.begin() + static_cast<std::ptrdiff_t>(n));
      n += len;
      i += len;
      continue;
    }
    Byte b = p[i++];
    if (b == 0) {
      out[n++] = ' ';
    } else {
      out[n++] = static_cast<char>(0xC0 | (b >> 6));
      out[n++] = static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  out.resize(n);
  return out;
}

}  // namespace Unicode
