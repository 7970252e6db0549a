/*
 * Walks an argument vector against a table of option keys, converts the text an option takes and
 * hands it to the function or cell in that entry. The position is the shared counter behind
 * current(), which parseArgv advances by reference and which has to be reset between parses.
 * Trouble inside the walk is thrown as a Stop and handled at one place, which prints the message
 * and leaves through exitWithUsage. parseInt is shared with the profile reader, so both accept the
 * same integers.
 */
#include "pbase/parg.h"

#include <charconv>
#include <cstdlib>

#include "pbase/util.h"
#include "system/channel.h"
#include "system/system.h"

namespace Parg {
namespace {

// Why a parse stopped; written out in one place.
struct Stop {
  // For Message, key holds the whole text to print; for the other kinds it is the option's name.
  enum Kind { Unknown, Wrong, Missing, Message } kind;
  std::string key, value, expected;
};

std::vector<std::string> splitAtEquals(const std::string& s) {
  return Util::splitIntoWords(s, '=');
}

bool parseBool(const std::string& s, bool& out) {
  if (s == "true") {
    out = true;
    return true;
  }
  if (s == "false") {
    out = false;
    return true;
  }
  return false;
}

// The whole text has to be consumed: "1.5x" fails because r.ptr stops at the x, although out has
// been written by then.
bool parseFloat(const std::string& s, double& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e;
}

// Two separate try blocks, so a failing standard output does not keep the error text from being
// flushed.
void flushAll() {
  try {
    Channel::stdOut().flush();
  } catch (...) {
  }
  try {
    Channel::stdErr().flush();
  } catch (...) {
  }
}

}  // namespace

int& current() {
  static int pos = 0;
  return pos;
}

// The digit scan refuses "" and a lone "-" before from_chars runs; from_chars then adds the range
// check, so with a 32-bit int "2147483648" fails while "007" gives 7.
bool parseInt(const std::string& s, int& out) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') i++;
  if (i == s.size()) return false;
  for (std::size_t j = i; j < s.size(); j++)
    if (s[j] < '0' || s[j] > '9') return false;
  const char* b = s.data();
  const char* e = b + s.size();
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc() && r.ptr == e;
}

void usage(const std::vector<Entry>& spec, const std::string& usageText) {
  Channel::Out& out = Channel::stdOut();
  out.output(usageText);
  out.output("\n");
  // Entries print in reverse order of the specification; an empty doc or one starting with '*'
  // keeps an entry out.
  for (auto it = spec.rbegin(); it != spec.rend(); ++it) {
    if (it->doc.empty() || it->doc[0] == '*') continue;
    out.output(Pprintf::sprintf("  %s %s\n", it->key, it->doc));
  }
  out.flush();
}

void exitWithUsage(const std::vector<Entry>& spec, const std::string& usageText) {
  // The exit code is what scripts see: a closed or full standard output
  // must not turn a usage error into some other failure.
  try {
    usage(spec, usageText);
  } catch (const Failure::IoError&) {
  } catch (const Failure::SyscallError&) {
  }
  flushAll();
  throw Util::ExitRequest{2};
}

void parseArgv(const std::vector<std::string>& argv, const std::vector<Entry>& spec,
               const std::function<void(const std::string&)>& anon, const std::string& usageText) {
  int& pos = current();
  // Taken before the increment, since pos moves on and the error messages below still need the
  // name.
  std::string prog = pos >= 0 && static_cast<std::size_t>(pos) < argv.size() ? argv[pos] : "(?)";
  pos++;
  auto inside = [&] { return pos >= 0 && static_cast<std::size_t>(pos) < argv.size(); };
  try {
    while (inside()) {
      const std::string s = argv[pos];
      try {
        // A lone "-" counts as an option, while an empty argument goes to anon.
        if (!s.empty() && s[0] == '-') {
          std::vector<std::string> pieces = splitAtEquals(s);
          // "-" alone or "-=..." split to a first piece of "-" at least.
          std::string key = pieces.empty() ? s : pieces[0];
          const Entry* e = nullptr;
          // With duplicate keys the first entry wins.
          for (const Entry& c : spec)
            if (c.key == key) {
              e = &c;
              break;
            }
          if (!e) throw Stop{Stop::Unknown, key, "", ""};
          // The value text of an option that takes one.
          auto value = [&]() -> std::string {
            // "-n=5" yields its second piece. "-n 5" takes the next argument and advances pos, so
            // the increment at the loop's end steps past it. That argument may itself start with
            // '-', which lets "-n -5" work.
            if (pieces.size() == 2) return pieces[1];
            if (pieces.size() > 2) throw Stop{Stop::Message, "Garbled argument " + key, "", ""};
            if (!(pos + 1 >= 0 && static_cast<std::size_t>(pos + 1) < argv.size()))
              throw Stop{Stop::Missing, key, "", ""};
            pos++;
            return argv[pos];
          };
          std::visit(
              [&](const auto& k) {
                using K = std::decay_t<decltype(k)>;
                if constexpr (std::is_same_v<K, Unit>) {
                  k.f();
                } else if constexpr (std::is_same_v<K, Set>) {
                  *k.cell = true;
                } else if constexpr (std::is_same_v<K, Clear>) {
                  *k.cell = false;
                } else if constexpr (std::is_same_v<K, Rest>) {
                  // Leaves pos on the last argument, so the increment below ends the walk.
                  while (static_cast<std::size_t>(pos + 1) < argv.size()) {
                    pos++;
                    k.f(argv[pos]);
                  }
                } else if constexpr (std::is_same_v<K, Bool>) {
                  // A bare flag means true and does not look ahead: in "-b false" the word "false"
                  // is passed to anon.
                  if (pieces.size() <= 1) {
                    k.f(true);
                  } else {
                    std::string v = value();
                    bool b;
                    if (!parseBool(v, b)) throw Stop{Stop::Wrong, key, v, "a boolean"};
                    k.f(b);
                  }
                } else if constexpr (std::is_same_v<K, String>) {
                  k.f(value());
                } else if constexpr (std::is_same_v<K, Int>) {
                  std::string v = value();
                  int n;
                  if (!parseInt(v, n)) throw Stop{Stop::Wrong, key, v, "an integer"};
                  k.f(n);
                } else if constexpr (std::is_same_v<K, Float>) {
                  std::string v = value();
                  double d;
                  if (!parseFloat(v, d)) throw Stop{Stop::Wrong, key, v, "a float"};
                  k.f(d);
                }
              },
              e->kind);
        } else {
          anon(s);
        }
      } catch (const Bad& b) {
        // Thrown inside the outer try, so it reaches the Stop handler below; exceptions of other
        // types pass through to the caller.
        throw Stop{Stop::Message, b.message(), "", ""};
      }
      pos++;
    }
  } catch (const Stop& st) {
    // Nor may an unwritable standard error.
    try {
      switch (st.kind) {
        case Stop::Unknown:
          // When the specification has no "-help" key, asking for it lands here and goes to the
          // usage text without an error line.
          if (st.key != "-help") Util::msg("%s: unknown option `%s'.\n", prog, st.key);
          break;
        case Stop::Wrong:
          Util::msg("%s: wrong argument `%s'; option `%s' expects %s.\n", prog, st.value, st.key,
                    st.expected);
          break;
        case Stop::Missing:
          Util::msg("%s: option `%s' needs an argument.\n", prog, st.key);
          break;
        case Stop::Message:
          Util::msg("%s: %s.\n", prog, st.key);
          break;
      }
    } catch (const Failure::IoError&) {
    } catch (const Failure::SyscallError&) {
    }
    // Outside the inner try, so the ExitRequest it throws leaves this function.
    exitWithUsage(spec, usageText);
  }
}

void parse(const std::vector<Entry>& spec, const std::function<void(const std::string&)>& anon,
           const std::string& usageText) {
  parseArgv(System::ops().argv(), spec, anon, usageText);
}

void init() {
  current() = 0;
}

}  // namespace Parg
