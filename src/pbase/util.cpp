#include "pbase/util.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include <cstdlib>
#include <memory>
#include <new>

#include "system/channel.h"
#include "system/system.h"
#include "system/system_generic.h"

namespace Util {
namespace {

std::string gInfos;
WarnPrinter gWarnPrinter;
DebugPrinter gDebugPrinter;
std::function<std::string(const std::string&)> gParivoDirFn;
#ifdef _WIN32
OsType gOsType = OsType::Win32;
#else
OsType gOsType = OsType::Unix;
#endif
bool gIsCygwin = false;
// Where a server started without HOME serves from (empty: none).
std::string gHomeInstead;

const char* kindText(FailureKind k) {
  return k == FailureKind::Fatal ? "Fatal" : "Transient";
}

[[noreturn]] void raise(FailureKind k, const std::string& text) {
  if (k == FailureKind::Fatal) throw Fatal(text);
  throw Transient(text);
}

std::string syscallText(const std::string& op, const Failure::SyscallError& e) {
  return "Error in " + op + ":\n" + Failure::errorMessage(e.error()) + " [" + e.function() + "(" +
         e.arg() + ")]";
}

void traceConversion(Pprintf::Format fmt, FailureKind k, const std::string& text) {
  debug("exn", [&] { msgv(fmt, {kindText(k), text}); });
}

// Both conversions and encodeException share one table; they differ only in
// the "(code %d)" suffix and in whether an invalid argument is converted.
[[noreturn]] void convert(std::string_view opName, FailureKind k, std::exception_ptr ep,
                          bool encoding) {
  const std::string op(opName);
  try {
    std::rethrow_exception(ep);
  } catch (const Failure::SyscallError& e) {
    std::string t = syscallText(op, e);
    if (encoding && e.error().kind == Failure::ErrorKind::Unknown)
      t += " (code " + std::to_string(e.error().code) + ")";
    traceConversion("Converting a Unix error to %s:\n%s\n", k, t);
    raise(k, t);
  } catch (const Transient& e) {
    if (k == FailureKind::Fatal) {
      debug("exn", [&] {
        msg("In %s: Converting a Transient error to %s:\n%s\n", op, "Fatal", e.message());
      });
    } else {
      debug("exn", [&] { msg("In %s: Propagating Transient error\n", op); });
    }
    raise(k, e.message());
  } catch (const Failure::NotFound&) {
    std::string t = "Not_found raised in " + op + " (this indicates a bug!)";
    traceConversion("Converting a Not_found to %s:\n%s\n", k, t);
    raise(k, t);
  } catch (const Failure::EndOfFile&) {
    if (encoding) throw;
    std::string t = "End_of_file exception raised in " + op + " (this indicates a bug!)";
    traceConversion("Converting an End_of_file to %s:\n%s\n", k, t);
    raise(k, t);
  } catch (const Failure::InvalidArgument& e) {
    if (!encoding) throw;
    std::string t =
        "Invalid_argument(" + e.message() + ") raised in " + op + " (this indicates a bug!)";
    traceConversion("Converting an Invalid_argument to %s:\n%s\n", k, t);
    raise(k, t);
  } catch (const Failure::IoError& e) {
    std::string t = "Error in " + op + ":\n" + e.message();
    traceConversion("Converting a Sys_error to %s:\n%s\n", k, t);
    raise(k, t);
  } catch (const Failure::BlockedIo&) {
    std::string t = "Blocked IO error in " + op;
    traceConversion("Converting a Sys_blocked_io to %s:\n%s\n", k, t);
    raise(k, t);
  }
}

// The status line is drawn only on a terminal: off one (a file or a pipe,
// often the one standard error goes to as well) a carriage return wipes
// nothing, and each redraw would stay as a line of its own between the log
// lines. The text is kept either way.
bool onTerminal() {
  return Channel::isTerminal(Channel::stdHandle(Channel::StdStream::Out));
}
bool drawn() {
  return !gInfos.empty() && onTerminal();
}

void erase() {
  if (!drawn()) return;
  Channel::Out& out = Channel::stdOut();
  out.outputChar('\r');
  out.output(std::string(gInfos.size(), ' '));
  out.outputChar('\r');
  out.flush();
}

void draw() {
  if (!drawn()) return;
  Channel::Out& out = Channel::stdOut();
  out.output(gInfos);
  out.flush();
}

}  // namespace

namespace detail {
void convertCurrent(std::string_view op, FailureKind kind) {
  convert(op, kind, std::current_exception(), false);
}
}  // namespace detail

void encodeException(const std::string& op, FailureKind kind, std::exception_ptr e) {
  PV_ASSERT(e);
  convert(op, kind, e, true);
}

std::string printException(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const Transient& e) {
    return e.message();
  } catch (const Fatal& e) {
    return e.message();
  } catch (const std::bad_alloc&) {
    // Its own text is the name of its type.
    return "Out of memory";
  } catch (const std::exception& e) {
    // The failure's own text, never the name of its C++ type: that means
    // nothing to a user.
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string process_status_to_string(const System::ProcessStatus& s) {
  switch (s.kind) {
    case System::ProcessStatus::Kind::Exited:
      return Pprintf::sprintf("Exited with status %d", s.code);
    case System::ProcessStatus::Kind::Signaled:
      return Pprintf::sprintf("Killed by signal %d", s.code);
    case System::ProcessStatus::Kind::Stopped:
      return Pprintf::sprintf("Stopped by signal %d", s.code);
  }
  return "";
}

namespace {
// The length of the UTF-8 sequence at s[i] of a character that may be shown
// as it is, 0 for a byte to escape.
std::size_t shownSequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return (c < 0x20 || c == 0x7f) ? 0 : 1;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Overlong forms, surrogates, beyond Unicode, and the C1 controls.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
      (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp <= 0x9f))
    return 0;
  return n;
}
}  // namespace

std::string displayable(std::string_view s, bool keepLineBreaks) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (keepLineBreaks && (c == '\n' || c == '\t' || c == '\r')) {
      out += c;
      i++;
      continue;
    }
    std::size_t n = shownSequence(s, i);
    if (n == 0) {
      // A C1 control is written as its two bytes escaped.
      std::size_t bad = 1;
      if (static_cast<unsigned char>(c) == 0xc2 && i + 1 < s.size() &&
          (static_cast<unsigned char>(s[i + 1]) & 0xe0) == 0x80)
        bad = 2;
      out += System_generic::escaped(s.substr(i, bad));
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string cutForDisplay(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t cut = max;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) cut--;
  return std::string(s.substr(0, cut)) +
         Pprintf::sprintf("\n[... %d more bytes not shown]",
                          static_cast<long long>(s.size() - cut));
}

void msgv(Pprintf::Format fmt, std::initializer_list<Pprintf::Arg> args) {
  erase();
  Channel::Out& err = Channel::stdErr();
  err.output(displayable(Pprintf::sprintf(fmt, args)));
  err.flush();
  draw();
}

void set_infos(const std::string& s) {
  std::string shown = displayable(s, false);
  if (shown == gInfos) return;
  erase();
  gInfos = std::move(shown);
  draw();
}

const std::string& infos() {
  return gInfos;
}

bool infosDrawn() {
  return onTerminal();
}

void warn(const std::string& s) {
  if (gWarnPrinter) gWarnPrinter(s);
}

namespace detail {
DebugEnabled gDebugEnabled = nullptr;
void debugPrint(std::string_view category, const std::function<void()>& text) {
  PV_ASSERT(gDebugPrinter);
  gDebugPrinter(std::string(category), text);
}
}  // namespace detail

// Hooks are replaced, never removed.
void setWarnPrinter(WarnPrinter p) {
  PV_ASSERT(p);
  gWarnPrinter = std::move(p);
}
void setDebugPrinter(DebugPrinter p) {
  PV_ASSERT(p);
  gDebugPrinter = std::move(p);
}
void setDebugEnabled(detail::DebugEnabled f) {
  detail::gDebugEnabled = f;
}
bool hasDebugPrinter() {
  return static_cast<bool>(gDebugPrinter);
}

OsType osType() {
  return gOsType;
}
bool isCygwin() {
  return gIsCygwin;
}
void setOsTypeForTesting(OsType t, bool cygwin) {
  gOsType = t;
  gIsCygwin = cygwin;
}

// Computed when asked, not at start-up: a missing HOME must only be fatal to
// a caller that has no fallback.
std::string homeDir() {
  if (gOsType == OsType::Unix || gIsCygwin) {
    return convertUnixErrorsToFatal("querying environment", [] {
      try {
        return System::getenv("HOME");
      } catch (const Failure::NotFound&) {
        if (!gHomeInstead.empty()) return gHomeInstead;
        throw Fatal("Environment variable HOME not found");
      }
    });
  }
  for (const char* v : {"USERPROFILE", "PARIVO"}) {
    try {
      return System::getenv(v);
    } catch (const Failure::NotFound&) {
    }
  }
  return "c:/";
}

void setHomeWhenUnbound(const std::string& dir) {
  gHomeInstead = dir;
}

static std::string joinByPlatformRule(const std::string& dir, const std::string& name) {
  bool native = gOsType == OsType::Win32 && !gIsCygwin;
  if (dir.empty() || dir.back() == '/' || (native && dir.back() == '\\')) return dir + name;
  return dir + (native ? "\\" : "/") + name;
}

std::string fileInHomeDir(const std::string& name) {
  return joinByPlatformRule(homeDir(), name);
}

void supplyFileInParivoDirFn(std::function<std::string(const std::string&)> f) {
  gParivoDirFn = std::move(f);
}

std::string fileInParivoDir(const std::string& name) {
  PV_ASSERT(gParivoDirFn);
  return gParivoDirFn(name);
}

double time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::tm localtime(double t) {
  // A time read from a damaged archive or a peer may be far outside what
  // time_t holds; converting it would be undefined.
  if (!std::isfinite(t) || t < -9.2e18 || t >= 9.2e18)
    throw Transient("Error in localtime:\nValue out of range");
  std::time_t tt = static_cast<std::time_t>(std::floor(t));
  std::tm out{};
  // localtime_r is POSIX; std::localtime's static buffer is fine on our one
  // program thread.
  const std::tm* r = std::localtime(&tt);
  if (!r) throw Transient("Error in localtime:\nValue out of range");
  out = *r;
  return out;
}

bool startswith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool endswith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::optional<std::size_t> findsubstring(std::string_view pattern, std::string_view s) {
  std::size_t i = s.find(pattern);
  if (i == std::string_view::npos) return std::nullopt;
  return i;
}

std::string replacesubstring(std::string_view s, std::string_view pat, std::string_view repl) {
  if (pat.empty()) return std::string(s);
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find(pat, i);
    if (j == std::string_view::npos) break;
    out.append(s.substr(i, j - i));
    out.append(repl);
    i = j + pat.size();
  }
  out.append(s.substr(i));
  return out;
}

std::string replacesubstrings(std::string_view s,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string cur(s);
  for (const auto& [p, r] : pairs) cur = replacesubstring(cur, p, r);
  return cur;
}

std::string removeTrailingCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return std::string(s);
}

std::string trimWhitespace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> splitIntoWords(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == sep) i++;
    std::size_t j = i;
    while (j < s.size() && s[j] != sep) j++;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string> splitIntoWordsByString(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + sep.size();
  }
}

std::string padto(std::size_t width, std::string_view s) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

namespace {

// The length in bytes of the character starting at s[i]: a well-formed
// UTF-8 sequence counts as one character, any other byte (a name that is
// not UTF-8) as one character of its own.
std::size_t charLength(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 1;
  if (b > 0xF4) n = 1;
  if (n == 1 || i + n > s.size()) return 1;
  auto c1 = static_cast<unsigned char>(s[i + 1]);
  // The second byte's range excludes overlong forms and surrogates.
  unsigned char lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
  unsigned char hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
  if (c1 < lo || c1 > hi) return 1;
  for (std::size_t k = 2; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if (c < 0x80 || c > 0xBF) return 1;
  }
  return n;
}

// The byte offsets where each character starts, and the end.
std::vector<std::size_t> charStarts(std::string_view s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); i += charLength(s, i)) out.push_back(i);
  out.push_back(s.size());
  return out;
}

}  // namespace

std::string truncateString(std::string_view s, int width) {
  // Widths count characters, so that a cut never splits a UTF-8 sequence
  // and a padded column lines up. Widths under 3 leave no room for the
  // dots; the text is cut to the width instead of to a negative length.
  std::size_t w = width < 0 ? 0 : static_cast<std::size_t>(width);
  std::vector<std::size_t> starts = charStarts(s);
  std::size_t chars = starts.size() - 1;
  if (chars <= w) return std::string(s) + std::string(w - chars, ' ');
  if (chars < 3) return std::string(s);
  if (w < 3) return std::string(s.substr(0, starts[w]));
  return std::string(s.substr(0, starts[w - 3])) + "...";
}

unsigned char latin1Lower(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE))
    return static_cast<unsigned char>(c + 32);
  return c;
}

int nocase_cmp(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; i++) {
    int ca = latin1Lower(static_cast<unsigned char>(a[i]));
    int cb = latin1Lower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
  }
  if (a.size() < b.size()) return -1;
  if (a.size() > b.size()) return 1;
  return 0;
}

std::string percent2string(double p) {
  double c = std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 100.0);
  return Pprintf::sprintf("%3d%%", static_cast<int>(c));
}

std::string time2string(double t) {
  try {
    std::tm tm = localtime(t);
    return Pprintf::sprintf("%4d-%02d-%02d at %2d:%.2d:%.2d", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  } catch (const Transient&) {
    return "(invalid date)";
  }
}

std::string monthname(int m) {
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (m < 0 || m > 11) throw Failure::InvalidArgument("Util.monthname");
  return names[m];
}

void init() {
#if defined(_WIN32)
  gOsType = OsType::Win32;
  gIsCygwin = false;
#elif defined(__CYGWIN__)
  gOsType = OsType::Win32;
  gIsCygwin = true;
#else
  gOsType = OsType::Unix;
  gIsCygwin = false;
#endif
}

}  // namespace Util
