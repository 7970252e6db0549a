#include "putil.h"

#include <cmath>

#include "pbase/trace.h"
#include "pbase/util.h"
#include "projectinfo.h"
#include "system/failure.h"

namespace Putil {
namespace {

struct State {
  std::string programName, version, majorVersion, nameAndVersion;
  ProgressPrinter progressPrinter;
  UpdateStatusPrinter updateStatusPrinter;
};

State& st() {
  static State* s = new State();  // lives as long as the process
  return *s;
}

constexpr std::size_t kBufSize = 16384;
constexpr int kNotifyEvery = 100 * 1024;

// The copies run to completion without yielding, so one buffer serves them.
char* copyBuffer() {
  static char* b = new char[kBufSize];
  return b;
}

// Cygwin programs take the Unix shell's quoting; only the native Windows
// command interpreter needs its own.
std::string quoteUnix(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// The command interpreter expands %NAME% even inside double quotes, and a
// double quote in the text would end the quoted part and expose & | < > to
// it. Windows file names cannot hold a double quote or a line break, so
// those are refused; each '%' is written outside the quotes, escaped by a
// caret, which also breaks up any variable name around it. Backslashes just
// before a closing quote are doubled so the program's own argument parser
// does not read them as escaping the quote.
std::string quoteWindows(const std::string& s) {
  for (char c : s)
    if (c == '"' || c == '\n' || c == '\r' || c == '\0')
      throw Util::Transient(
          "Cannot quote an argument for the Windows command interpreter: " +
          std::string(c == '"' ? "it holds a double quote" : "it holds a control character"));
  std::string out = "\"";
  auto closeQuote = [&out] {
    std::size_t n = 0;
    while (n < out.size() - 1 && out[out.size() - 1 - n] == '\\') n++;
    out.append(n, '\\');
    out += '"';
  };
  for (char c : s) {
    if (c == '%') {
      closeQuote();
      out += "^%\"";
    } else {
      out += c;
    }
  }
  closeQuote();
  return out;
}

}  // namespace

const std::string& programName() {
  return st().programName;
}
const std::string& version() {
  return st().version;
}
const std::string& majorVersion() {
  return st().majorVersion;
}
const std::string& nameAndVersion() {
  return st().nameAndVersion;
}

int hash2(int a, int b) {
  // In unsigned arithmetic, so large hash values wrap instead of overflowing.
  unsigned ua = static_cast<unsigned>(a), ub = static_cast<unsigned>(b);
  return static_cast<int>((17u * ua + 257u * ub) & 0x3FFFFFFFu);
}

namespace Filesize {

t ofFloat(double f) {
  if (std::isnan(f)) return 0;
  if (f >= 9.2233720368547758e18) return INT64_MAX;
  if (f <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<t>(f);
}

std::string toString(t x) {
  return std::to_string(x);
}

int toInt(t x) {
  return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(x)));
}

int hash(t x) {
  std::uint64_t u = static_cast<std::uint64_t>(x);
  return hash2(toInt(x), toInt(static_cast<t>(u >> 31)));
}

double percentageOfTotalSize(t current, t total) {
  double tot = toFloat(total);
  if (tot == 0.0) return 100.0;
  return 100.0 * toFloat(current) / tot;
}

}  // namespace Filesize

namespace ItemId {

int toLine(t id) {
  PV_ASSERT(id != dummy);
  return id;
}

std::string toString(t id) {
  return id == dummy ? "<dummy>" : std::to_string(id);
}

}  // namespace ItemId

void setProgressPrinter(ProgressPrinter p) {
  st().progressPrinter = std::move(p);
}
void setUpdateStatusPrinter(UpdateStatusPrinter p) {
  st().updateStatusPrinter = std::move(p);
}

void showProgress(ItemId::t id, Filesize::t bytes, const std::string& text) {
  if (id == ItemId::dummy) return;
  if (st().progressPrinter) st().progressPrinter(id, bytes, text);
}

void showUpdateStatus(const std::string& path) {
  if (st().updateStatusPrinter) {
    st().updateStatusPrinter(path);
  } else {
    Trace::statusDetail(path);
  }
}

// The notify calls stay outside the conversions: their failures pass as
// they are.
void readWrite(Channel::In& in, Channel::Out& out, const std::function<void(int)>& notify) {
  char* buf = copyBuffer();
  int count = 0;
  for (;;) {
    std::size_t n = Util::convertUnixErrorsToTransient("readWrite", [&] {
      std::size_t r = in.input(buf, kBufSize);
      if (r > 0) out.output(std::string_view(buf, r));
      return r;
    });
    if (n == 0) break;
    count += static_cast<int>(n);
    if (count > kNotifyEvery) {
      int c = count;
      count = 0;
      notify(c);
    }
  }
  if (count > 0) notify(count);
}

void readWriteBounded(Channel::In& in, Channel::Out& out, Filesize::t length,
                      const std::function<void(int)>& notify) {
  char* buf = copyBuffer();
  int count = 0;
  Filesize::t left = length;
  while (left > 0) {
    std::size_t want =
        left < static_cast<Filesize::t>(kBufSize) ? static_cast<std::size_t>(left) : kBufSize;
    std::size_t n = Util::convertUnixErrorsToTransient("readWriteBounded", [&] {
      std::size_t r = in.input(buf, want);
      if (r > 0) out.output(std::string_view(buf, r));
      return r;
    });
    if (n == 0) break;
    count += static_cast<int>(n);
    left -= static_cast<Filesize::t>(n);
    if (count >= kNotifyEvery) {
      int c = count;
      count = 0;
      notify(c);
    }
  }
  if (count > 0) notify(count);
}

std::string quotesPosix(const std::string& s) {
  return quoteUnix(s);
}

std::string quotes(const std::string& s) {
  if (Util::osType() == Util::OsType::Win32 && !Util::isCygwin()) return quoteWindows(s);
  return quoteUnix(s);
}

void init() {
  State& s = st();
  s.programName = ProjectInfo::myName();
  s.version = ProjectInfo::myVersion();
  s.majorVersion = ProjectInfo::myMajorVersion();
  s.nameAndVersion = s.programName + " " + s.version;
  s.progressPrinter = [](ItemId::t, Filesize::t, const std::string&) {};
}

}  // namespace Putil
