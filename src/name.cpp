/*
 * Turns text into names, stores their bytes and answers questions about them. Text from the user
 * or the program enters through fromString and received text through fromWire; both check it
 * before the private constructor hands it to set, which chooses the storage. Comparison, hashing
 * and normalization go to the operations Case::ops() returns at the time of the call, so results
 * obtained under different case modes must not be mixed.
 */
#include "name.h"

#include "case.h"
#include "pbase/pprintf.h"
#include "pbase/util.h"
#include "system/failure.h"
#include "unicode.h"

namespace Name {

t::t(std::string_view s) {
  set(s);
}

t::t(const t& o) {
  set(o.str());
}

t& t::operator=(const t& o) {
  if (this != &o) {
    // The copy is made first because its allocation can throw; *this then still holds its old
    // name.
    t copy(o);
    *this = std::move(copy);
  }
  return *this;
}

t& t::operator=(t&& o) noexcept {
  // Without this test, a self-move would free the block and then zero the name.
  if (this != &o) {
    drop();
    take(o);
  }
  return *this;
}

// Frees nothing, so b_ must not own a block on entry. With 15 bytes the text stays in place and
// the last byte is 15; with 16 it goes to a block of sizeof n + 16 bytes. An inline length never
// exceeds 15, so it cannot be mistaken for kOnHeap.
void t::set(std::string_view s) {
  if (s.size() <= kInline) {
    std::memcpy(b_, s.data(), s.size());
    b_[kInline] = static_cast<char>(s.size());
    return;
  }
  std::size_t n = s.size();
  char* h = static_cast<char*>(::operator new(sizeof n + n));
  std::memcpy(h, &n, sizeof n);
  std::memcpy(h + sizeof n, s.data(), n);
  std::memcpy(b_, &h, sizeof h);
  b_[kInline] = static_cast<char>(kOnHeap);
}

void t::drop() noexcept {
  if (onHeap()) ::operator delete(block());
  // All zeros reads as an inline name of length 0, so a second drop frees nothing.
  std::memset(b_, 0, sizeof b_);
}

t fromString(std::string_view s) {
  if (s.empty()) throw Failure::InvalidArgument("Name.fromString(empty string)");
  if (s.find('/') != std::string_view::npos)
    throw Util::Transient(Pprintf::sprintf("Filename '%s' contains a '/'", std::string(s)));
  // "." and ".." would name the directory itself or its parent once joined
  // onto a path.
  if (s == "." || s == "..")
    throw Util::Transient(Pprintf::sprintf("Filename '%s' is not allowed", std::string(s)));
  if (s.find('\0') != std::string_view::npos)
    throw Util::Transient(
        Pprintf::sprintf("Filename '%s' contains a NUL byte", Unicode::protect(s)));
  return t(s);
}

std::optional<std::string> foreignProblem(std::string_view s) {
  if (s.empty()) return "empty name";
  if (s == "." || s == "..") return "name of a directory itself or of its parent";
  for (char c : s) {
    if (c == '/') return "contains a '/'";
    if (c == '\0') return "contains a NUL byte";
    // A Windows host reads '\' as a separator and ':' as a drive or a
    // stream; neither can be a byte of one component there.
    if (Util::osType() == Util::OsType::Win32) {
      if (c == '\\') return "contains a '\\'";
      if (c == ':') return "contains a ':'";
    }
  }
  return std::nullopt;
}

t fromWire(std::string_view s) {
  // The reason foreignProblem gives is discarded; the decoder reports one fixed error.
  if (foreignProblem(s)) throw Marshal::Error("input_value: bad file name");
  return t(s);
}

int compare(const t& a, const t& b) {
  return Case::ops().compare(a.str(), b.str());
}

bool eq(const t& a, const t& b) {
  return compare(a, b) == 0;
}

int hash(const t& n) {
  return Case::ops().hash(n.str());
}

t normalize(const t& n) {
  return t(Case::ops().normalizeFilename(n.str()));
}

bool badEncoding(const t& n) {
  return Case::ops().badEncoding(n.str());
}

namespace {

char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

// "nul.tar.gz" has the stem "nul" and matches; "COM0" and "COM10" do not, as one digit from 1 to 9
// must follow.
bool isDeviceName(std::string_view s) {
  // The device name counts alone or with any extension.
  std::string_view stem = s.substr(0, s.find('.'));
  std::string u;
  for (char c : stem) u += asciiUpper(c);
  if (u == "CON" || u == "PRN" || u == "AUX" || u == "NUL") return true;
  return u.size() == 4 && (u.starts_with("COM") || u.starts_with("LPT")) && u[3] >= '1' &&
         u[3] <= '9';
}

}  // namespace

bool badFile(const t& n) {
  std::string_view s = n.str();
  for (char c : s) {
    // Where char is signed, a byte of 0x80 or more would be negative and pass for a control byte.
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x1F) return true;
    switch (c) {
      case '"':
      case '<':
      case '>':
      case ':':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        return true;
      default:
        break;
    }
  }
  if (isDeviceName(s)) return true;
  // A default-constructed name is empty, and back() needs at least one byte.
  return !s.empty() && (s.back() == '.' || s.back() == ' ');
}

void init() {}

}  // namespace Name
