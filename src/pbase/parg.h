// The command-line option parser: a specification of keys and kinds, and a
// walk over the process arguments that ends the program with exit code 2 on
// any usage error.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Parg {

struct Unit {
  std::function<void()> f;
};
struct Set {
  bool* cell;
};
struct Clear {
  bool* cell;
};
struct Bool {
  std::function<void(bool)> f;
};
struct String {
  std::function<void(const std::string&)> f;
};
struct Int {
  std::function<void(int)> f;
};
struct Float {
  std::function<void(double)> f;
};
struct Rest {
  std::function<void(const std::string&)> f;
};
using spec = std::variant<Unit, Set, Clear, Bool, String, Int, Float, Rest>;

struct Entry {
  std::string key;
  spec kind;
  std::string doc;
};

// Raised by a kind's function or the anonymous-argument handler to reject an
// argument; the parse stops with its text.
class Bad : public std::exception {
 public:
  explicit Bad(std::string m) : msg_(std::move(m)) {}
  const std::string& message() const { return msg_; }
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// The index of the argument being examined. It lives across parses; callers
// that parse twice reset it first.
int& current();

// The runtime's integer conversion as the program accepts it everywhere
// (command line and profiles): decimal digits with an optional minus sign,
// within the range of int.
bool parseInt(const std::string& s, int& out);

// Parses the process arguments.
void parse(const std::vector<Entry>& spec, const std::function<void(const std::string&)>& anon,
           const std::string& usageText);
// The same over the given arguments (argument 0 being the program's name).
void parseArgv(const std::vector<std::string>& argv, const std::vector<Entry>& spec,
               const std::function<void(const std::string&)>& anon, const std::string& usageText);

void usage(const std::vector<Entry>& spec, const std::string& usageText);

// Writes the usage on standard output and ends the program with code 2,
// by throwing Util::ExitRequest for main to return.
[[noreturn]] void exitWithUsage(const std::vector<Entry>& spec, const std::string& usageText);

void init();

}  // namespace Parg
