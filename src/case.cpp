/*
 * Supplies the rules by which file names are compared, hashed and normalized, as four shared
 * modeOps objects, and chooses among them from the preferences. The init without arguments creates
 * the preferences; the one with two arguments then combines the user's choice with what is known
 * of the hosts and stores the outcome in three internal preferences. ops reads those at each call,
 * so a reference obtained earlier does not follow a later change. In each mode compare and hash
 * have to agree: names that compare equal must get the same hash.
 */
#include "case.h"

#include <cstdint>

#include "pbase/prefs.h"
#include "pbase/util.h"
#include "unicode.h"

namespace Case {

namespace {

// The one hash rule, over the bytes as `byte` maps them. Unsigned 32-bit on
// purpose: the value must not depend on the width of the host's integers,
// and signed overflow would be undefined.
template <typename F>
int hashMapped(std::string_view s, F byte) {
  std::uint32_t h = 0;
  // Taking the bytes as unsigned char makes E9 count as 233 on every host, whatever the sign of
  // char. For "ab" under the identity mapping, h goes from 97 to 97 * 19 + 98 = 1941.
  for (unsigned char b : s) h = h * 19u + byte(b);
  // Keeping the low 30 bits makes the result non-negative and lets it fit in an int.
  return static_cast<int>(h & 0x3FFFFFFFu);
}

}  // namespace

int hashBytes(std::string_view s) {
  return hashMapped(s, [](unsigned char b) { return b; });
}

unsigned char latin1Lower(unsigned char c) {
  return Util::latin1Lower(c);
}

// Maps each byte on its own, so the length never changes.
std::string latin1Lowercase(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(latin1Lower(static_cast<unsigned char>(c)));
  return r;
}

namespace {

class Sensitive final : public modeOps {
 public:
  int mode() const override { return 0; }
  const std::string& modeDesc() const override { return desc_; }
  int compare(std::string_view a, std::string_view b) const override {
    int c = a.compare(b);
    // string_view::compare promises only a sign, which is reduced here to -1, 0 or 1.
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  int hash(std::string_view s) const override { return hashBytes(s); }
  std::string normalizePattern(std::string_view s) const override { return std::string(s); }
  bool caseInsensitiveMatch() const override { return false; }
  std::string normalizeMatchedString(std::string_view s) const override { return std::string(s); }
  std::string normalizeFilename(std::string_view s) const override { return std::string(s); }
  bool badEncoding(std::string_view) const override { return false; }

 private:
  std::string desc_{caseSensitiveModeDesc};
};

// Patterns and matched strings keep their case here, so caseInsensitiveMatch answers true and
// leaves it to the matcher to ignore case.
class Latin1Insensitive final : public modeOps {
 public:
  int mode() const override { return 1; }
  const std::string& modeDesc() const override { return desc_; }
  int compare(std::string_view a, std::string_view b) const override {
    return Util::nocase_cmp(a, b);
  }
  // Lowered byte by byte, as the comparison does.
  int hash(std::string_view s) const override { return hashMapped(s, Util::latin1Lower); }
  std::string normalizePattern(std::string_view s) const override { return std::string(s); }
  bool caseInsensitiveMatch() const override { return true; }
  std::string normalizeMatchedString(std::string_view s) const override { return std::string(s); }
  std::string normalizeFilename(std::string_view s) const override { return std::string(s); }
  bool badEncoding(std::string_view) const override { return false; }

 private:
  std::string desc_{"Latin-1 case insensitive"};
};

class UnicodeSensitive final : public modeOps {
 public:
  int mode() const override { return 2; }
  const std::string& modeDesc() const override { return desc_; }
  int compare(std::string_view a, std::string_view b) const override {
    return Unicode::case_sensitive_compare(a, b);
  }
  // Hashing the decomposed form gives both spellings of a character one hash: é as the bytes C3 A9
  // and as e followed by CC 81 are the same name in this mode.
  int hash(std::string_view s) const override { return hashBytes(Unicode::decompose(s)); }
  std::string normalizePattern(std::string_view s) const override { return Unicode::decompose(s); }
  bool caseInsensitiveMatch() const override { return false; }
  std::string normalizeMatchedString(std::string_view s) const override {
    return Unicode::decompose(s);
  }
  // File names are composed, whereas patterns and the strings matched against them are decomposed;
  // the two forms must not be mixed in a byte comparison.
  std::string normalizeFilename(std::string_view s) const override { return Unicode::compose(s); }
  bool badEncoding(std::string_view s) const override { return !Unicode::check_utf_8(s); }

 private:
  std::string desc_{"Unicode case sensitive"};
};

// The pattern and the matched string both go through Unicode::normalize, the form also used for
// the hash. That is why caseInsensitiveMatch answers false: the matcher has no case left to
// ignore.
class UnicodeInsensitive final : public modeOps {
 public:
  int mode() const override { return 3; }
  const std::string& modeDesc() const override { return desc_; }
  int compare(std::string_view a, std::string_view b) const override {
    return Unicode::case_insensitive_compare(a, b);
  }
  int hash(std::string_view s) const override { return hashBytes(Unicode::normalize(s)); }
  std::string normalizePattern(std::string_view s) const override { return Unicode::normalize(s); }
  bool caseInsensitiveMatch() const override { return false; }
  std::string normalizeMatchedString(std::string_view s) const override {
    return Unicode::normalize(s);
  }
  std::string normalizeFilename(std::string_view s) const override { return Unicode::compose(s); }
  bool badEncoding(std::string_view s) const override { return !Unicode::check_utf_8(s); }

 private:
  std::string desc_{"Unicode case insensitive"};
};

struct Prefs_ {
  Prefs::pref<Prefs::boolWithDefault> ignorecase, unicode;
  Prefs::pref<bool> someHostIsInsensitive, unicodeEnc, unicodeCS;
};
// Null until init() has run. ops, useUnicode and unicodeEnc test for that and fall back to a fixed
// answer, but ignorecasePref dereferences it and so needs init() first.
Prefs_* prefs = nullptr;

}  // namespace

const Prefs::pref<Prefs::boolWithDefault>& ignorecasePref() {
  return prefs->ignorecase;
}

const modeOps& sensitive() {
  static const Sensitive m;
  return m;
}
const modeOps& latin1Insensitive() {
  static const Latin1Insensitive m;
  return m;
}
const modeOps& unicodeSensitive() {
  static const UnicodeSensitive m;
  return m;
}
const modeOps& unicodeInsensitive() {
  static const UnicodeInsensitive m;
  return m;
}

bool useUnicode() {
  // Default counts as true, as does the time before the preferences exist; only an explicit false
  // turns Unicode off.
  return prefs == nullptr || Prefs::read(prefs->unicode) != Prefs::boolWithDefault::False;
}

const modeOps& ops() {
  if (prefs == nullptr) return sensitive();
  // unicodeEnc matters only when case is ignored and unicodeCS only when it is not. With
  // someHostIsInsensitive and unicodeEnc both true the result is mode 3; with all three false it
  // is mode 0.
  if (Prefs::read(prefs->someHostIsInsensitive))
    return Prefs::read(prefs->unicodeEnc) ? unicodeInsensitive() : latin1Insensitive();
  return Prefs::read(prefs->unicodeCS) ? unicodeSensitive() : sensitive();
}

// Answers false before the preferences exist, where useUnicode answers true. Afterwards it gives
// the stored outcome, which follows the user's setting only once the two-argument init has run.
bool unicodeEnc() {
  return prefs != nullptr && Prefs::read(prefs->unicodeEnc);
}

void init(bool someHostIsInsensitiveBySystem, bool unicodeCaseSensitiveWanted) {
  PV_ASSERT(prefs != nullptr);
  Prefs::boolWithDefault ic = Prefs::read(prefs->ignorecase);
  // An explicit choice of the user wins over the hosts: false keeps names case sensitive even when
  // someHostIsInsensitiveBySystem is true, and the system's answer counts only for default.
  Prefs::set(prefs->someHostIsInsensitive,
             ic == Prefs::boolWithDefault::True ||
                 (ic == Prefs::boolWithDefault::Default && someHostIsInsensitiveBySystem));
  // With the unicode preference at false this stays false whatever the caller wants, so the
  // case-sensitive mode is then the byte-for-byte one.
  Prefs::set(prefs->unicodeCS, useUnicode() && unicodeCaseSensitiveWanted);
  Prefs::set(prefs->unicodeEnc, useUnicode());
}

void init() {
  // A second call returns at once, so the preferences are not created twice and the values already
  // set are kept.
  if (prefs != nullptr) return;
  prefs = new Prefs_;
  prefs->ignorecase = Prefs::createBoolWithDefault(
      {.name = "ignorecase",
       .doc = "!identify upper/lowercase filenames (true/false/default)",
       .fulldoc =
           "When set to {\\tt true}, this flag causes Parivo to treat filenames as case "
           "insensitive: files whose names differ only in upper and lower case count as the "
           "same file.  When set to {\\tt false}, all filenames are case sensitive.  When set "
           "to {\\tt default}, filenames are case insensitive if either host is running "
           "Windows or Mac OS X, and case sensitive otherwise."});
  prefs->unicode = Prefs::createBoolWithDefault(
      {.name = "unicode",
       .doc = "!assume Unicode encoding in case insensitive mode",
       .fulldoc =
           "When set to {\\tt true} (the default), filenames are compared case insensitively "
           "assuming they are encoded in Unicode; when {\\tt false}, they are assumed to be "
           "Latin-1.  In case sensitive mode, the flag matters only when a host runs Windows "
           "or Mac OS X: under Windows it chooses between the Unicode and the 8-bit system "
           "interface for the file system, and under Mac OS X it chooses between comparing "
           "filenames up to decomposition or byte for byte."});
  // Shared by the three preferences that the two-argument init fills in from the others.
  const std::string internal = "*Pseudo-preference for internal use only";
  prefs->someHostIsInsensitive =
      Prefs::createBool({.name = "someHostIsInsensitive", .dflt = false, .doc = internal});
  prefs->unicodeEnc = Prefs::createBool({.name = "unicodeEnc", .dflt = false, .doc = internal});
  // Local: a server that does not know it skips it instead of failing.
  prefs->unicodeCS =
      Prefs::createBool({.name = "unicodeCS", .local = true, .dflt = false, .doc = internal});
}

}  // namespace Case
