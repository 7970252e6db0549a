// Small values many subsystems share: the version constants, 64-bit file
// sizes, transfer item identifiers, the progress hooks, bounded copy loops
// between channels, shell quoting and a hash combiner.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "system/channel.h"
#include "system/system_types.h"

namespace Putil {

const std::string& programName();
const std::string& version();
const std::string& majorVersion();
const std::string& nameAndVersion();

// (17 a + 257 b) kept to its low 30 bits; combines two hash values.
int hash2(int a, int b);

// A byte count or file offset.
namespace Filesize {
using t = std::int64_t;
constexpr t zero = 0;
constexpr t dummy = -1;  // no size
// Sizes can come from a damaged archive or a peer: computed in unsigned
// arithmetic, so that an overflow wraps instead of being undefined.
inline t add(t a, t b) {
  return static_cast<t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline t sub(t a, t b) {
  return static_cast<t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
t ofFloat(double f);
inline double toFloat(t x) {
  return static_cast<double>(x);
}
std::string toString(t x);
inline t ofInt(int i) {
  return i;
}
inline t ofInt64(std::int64_t i) {
  return i;
}
// The low bits only: sizes beyond int are not converted faithfully.
int toInt(t x);
inline std::int64_t toInt64(t x) {
  return x;
}
inline t fromStats(const System::Stats& s) {
  return s.size;
}
int hash(t x);
double percentageOfTotalSize(t current, t total);
}  // namespace Filesize

// A transfer item: its line in the user interface's list.
namespace ItemId {
using t = int;
constexpr t dummy = -1;  // no item
inline t ofLine(int l) {
  return l;
}
int toLine(t id);
std::string toString(t id);
}  // namespace ItemId

using ProgressPrinter = std::function<void(ItemId::t, Filesize::t, const std::string&)>;
void setProgressPrinter(ProgressPrinter p);
using UpdateStatusPrinter = std::function<void(const std::string&)>;
// An empty function empties the cell.
void setUpdateStatusPrinter(UpdateStatusPrinter p);

void showProgress(ItemId::t id, Filesize::t bytes, const std::string& text);
void showUpdateStatus(const std::string& path);

// Copies to the end of the input, calling notify with the bytes copied since
// the last call every time more than 100 KiB have gone.
void readWrite(Channel::In& in, Channel::Out& out, const std::function<void(int)>& notify);
// The same for at most length bytes.
void readWriteBounded(Channel::In& in, Channel::Out& out, Filesize::t length,
                      const std::function<void(int)>& notify);

// Quotes a text as one argument for the command interpreter of this host.
std::string quotes(const std::string& s);
// Quotes a text as one argument for a POSIX shell, whatever this host's own
// interpreter is: what a remote host's shell will read.
std::string quotesPosix(const std::string& s);

void init();

}  // namespace Putil
