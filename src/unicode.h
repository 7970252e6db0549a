// Unicode text: the comparison, hashing key and normalization of names in the
// two Unicode case modes, UTF-16 for the Windows system interface, a strict
// well-formedness test, and a repair that makes arbitrary bytes displayable.
//
// Names are UTF-8 byte strings. The normalizations are frozen on old tables
// (see unicode_tables.h) rather than following the current standard, because
// archives and peers rely on names comparing the same way everywhere.
// Every function here is pure.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace Unicode {

// Malformed input to the UTF-16 conversions.
class Invalid : public std::exception {
 public:
  const char* what() const noexcept override { return "Unicode.Invalid"; }
};

void init();

// Order of names that ignores letter case, canonical differences and a few
// invisible formatting characters: −1, 0 or 1. It orders as the byte-wise
// comparison of the normalize() keys, so it is a strict weak order that
// agrees with hashing the key.
int case_insensitive_compare(std::string_view a, std::string_view b);

// The case-folding decomposition, canonically reordered: the key of
// case_insensitive_compare and of the case-insensitive hash. Text that is not
// UTF-8 gives its Latin-1 lowercase copy instead.
std::string normalize(std::string_view s);

// Order of names that ignores only canonical differences.
int case_sensitive_compare(std::string_view a, std::string_view b);

// Case-preserving decomposition, canonically reordered; text that is not
// UTF-8 is returned as it is.
std::string decompose(std::string_view s);

// Greedy composition of adjacent characters; text that is not UTF-8 is
// returned as it is.
std::string compose(std::string_view s);

// UTF-16 little-endian with a terminating zero unit. Invalid on malformed
// UTF-8; surrogate code points encoded in three bytes pass through as units.
std::string to_utf_16(std::string_view s);

// UTF-16 little-endian up to the first zero unit; lone surrogates become
// their three-byte encoding. Invalid when an odd byte is left at the end.
std::string from_utf_16(std::string_view s);

// Strict UTF-8: no NUL, no surrogate code point, no U+FFFE or U+FFFF.
bool check_utf_8(std::string_view s);

// Keeps well-formed UTF-8 sequences; a NUL byte becomes a space and any other
// byte is taken as Latin-1.
std::string protect(std::string_view s);

}  // namespace Unicode
