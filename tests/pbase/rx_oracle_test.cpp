// Differential tests of the pattern engine against independent matchers:
// Python's re module for regular expressions (whole-text matching on bytes,
// and on Latin-1 text ignoring case), and a small backtracking matcher with
// the shell's rules for globs over paths.
//
// Patterns are generated as trees with a fixed seed and printed twice: in this
// engine's syntax (exercising its quirks: reversed ranges, collating elements
// for the bytes brackets treat specially) and in Python's, where every byte is
// written as an escape. Known differences are kept out of the generator:
// - a repetition is never applied to a bare anchor (Python refuses "^*"; here
//   it is a repetition of the empty match);
// - no bracket items Python gives another meaning ([:class:], "&&", ...),
//   since Python's side writes every byte as \xHH.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pbase/pprintf.h"
#include "pbase/rx.h"
#include "system/system.h"
#include "test_support.h"

namespace {

struct Gen {
  std::mt19937 rng;
  std::vector<unsigned char> alphabet;
  explicit Gen(std::uint32_t seed, std::vector<unsigned char> a)
      : rng(seed), alphabet(std::move(a)) {}
  int below(int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); }
  unsigned char letter() { return alphabet[below(static_cast<int>(alphabet.size()))]; }
};

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string r;
  for (unsigned char c : s) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

// For failure reports: control and high bytes as escapes.
std::string printable(const std::string& s) {
  std::string r;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      r += Pprintf::sprintf("\\x%02x", static_cast<int>(c));
    } else {
      r += static_cast<char>(c);
    }
  }
  return r;
}

std::string pyByte(unsigned char c) {
  return Pprintf::sprintf("\\x%02x", static_cast<int>(c));
}

// A generated expression: its two spellings and a way to produce texts that
// it is likely to match.
struct Expr {
  std::string ours, python;
  bool atomic;  // can take a repetition without parentheses
  bool anchor;
  std::function<void(Gen&, std::string&)> sample;
};

const std::string kSpecial = "$()*+.?[\\^{|";

Expr literal(unsigned char c) {
  std::string o = kSpecial.find(static_cast<char>(c)) != std::string::npos
                      ? std::string("\\") + static_cast<char>(c)
                      : std::string(1, static_cast<char>(c));
  return {o, pyByte(c), true, false, [c](Gen&, std::string& s) { s += static_cast<char>(c); }};
}

// A bracket byte in this engine's syntax: bytes with a meaning of their own
// inside brackets are written as collating elements.
std::string bracketByte(unsigned char c) {
  if (c == ']' || c == '-' || c == '^' || c == '[')
    return std::string("[.") + static_cast<char>(c) + ".]";
  return std::string(1, static_cast<char>(c));
}

Expr bracket(Gen& g) {
  bool negated = g.below(3) == 0;
  std::string o = negated ? "[^" : "[", p = negated ? "[^" : "[";
  std::vector<std::pair<unsigned char, unsigned char>> items;
  int n = 1 + g.below(3);
  for (int i = 0; i < n; ++i) {
    unsigned char a = g.letter(), b = g.below(3) == 0 ? g.letter() : a;
    if (a > b) std::swap(a, b);
    items.push_back({a, b});
    if (a == b) {
      o += bracketByte(a);
      p += pyByte(a);
    } else {
      // Reversed bounds are accepted here, and mean the same range.
      if (g.below(2)) {
        o += bracketByte(b) + "-" + bracketByte(a);
      } else {
        o += bracketByte(a) + "-" + bracketByte(b);
      }
      p += pyByte(a) + "-" + pyByte(b);
    }
  }
  o += "]";
  p += "]";
  return {o, p, true, false, [items, negated](Gen& g, std::string& s) {
            if (negated) {
              s += static_cast<char>(g.letter());
              return;
            }
            auto [a, b] = items[g.below(static_cast<int>(items.size()))];
            s += static_cast<char>(a + g.below(b - a + 1));
          }};
}

Expr group(const Expr& e) {
  return {"(" + e.ours + ")", "(?:" + e.python + ")", true, false, e.sample};
}

Expr expr(Gen& g, int depth);

Expr atom(Gen& g, int depth) {
  int k = g.below(depth > 0 ? 10 : 7);
  switch (k) {
    case 0:
    case 1:
    case 2:
      return literal(g.letter());
    case 3:
      return {".", ".", true, false,
              [](Gen& g, std::string& s) { s += static_cast<char>(g.letter()); }};
    case 4:
      return bracket(g);
    case 5:
      if (g.below(3) == 0) return {"^", "^", true, true, [](Gen&, std::string&) {}};
      return literal(g.letter());
    case 6:
      if (g.below(3) == 0) return {"$", "$", true, true, [](Gen&, std::string&) {}};
      return literal(g.letter());
    default:
      return group(expr(g, depth - 1));
  }
}

Expr piece(Gen& g, int depth) {
  Expr a = atom(g, depth);
  if (g.below(3) != 0) return a;
  if (a.anchor) a = group(a);
  int lo = 0, hi = -1;
  std::string q;
  switch (g.below(6)) {
    case 0:
      q = "*";
      break;
    case 1:
      q = "+", lo = 1;
      break;
    case 2:
      q = "?", hi = 1;
      break;
    case 3:
      lo = hi = g.below(3);
      q = Pprintf::sprintf("{%d}", lo);
      break;
    case 4:
      lo = g.below(3);
      q = Pprintf::sprintf("{%d,}", lo);
      break;
    default:
      lo = g.below(3);
      hi = lo + g.below(3);
      q = Pprintf::sprintf("{%d,%d}", lo, hi);
  }
  auto inner = a.sample;
  return {a.ours + q, a.python + q, false, false, [inner, lo, hi](Gen& g, std::string& s) {
            int n = lo + g.below((hi < 0 ? lo + 3 : hi) - lo + 1);
            for (int i = 0; i < n; ++i) inner(g, s);
          }};
}

Expr branch(Gen& g, int depth) {
  int n = g.below(4);
  std::vector<Expr> ps;
  for (int i = 0; i < n; ++i) ps.push_back(piece(g, depth));
  Expr r{"", "", n == 1 && ps[0].atomic, n == 1 && ps[0].anchor, nullptr};
  for (auto& p : ps) {
    r.ours += p.ours;
    r.python += p.python;
  }
  r.sample = [ps](Gen& g, std::string& s) {
    for (auto& p : ps) p.sample(g, s);
  };
  return r;
}

Expr expr(Gen& g, int depth) {
  int n = g.below(4) == 0 ? 2 + g.below(2) : 1;
  std::vector<Expr> bs;
  for (int i = 0; i < n; ++i) bs.push_back(branch(g, depth));
  if (n == 1) return bs[0];
  Expr r{"", "", false, false, nullptr};
  for (int i = 0; i < n; ++i) {
    if (i) r.ours += "|", r.python += "|";
    r.ours += bs[i].ours;
    r.python += bs[i].python;
  }
  r.sample = [bs](Gen& g, std::string& s) {
    bs[g.below(static_cast<int>(bs.size()))].sample(g, s);
  };
  return r;
}

struct Case {
  std::string ours, python;
  bool caseless;
  std::vector<std::string> subjects;
};

std::vector<Case> generate(std::uint32_t seed, int count, bool caseless) {
  std::vector<unsigned char> alphabet =
      caseless ? std::vector<unsigned char>{'a',  'A',  'z',  'Z',  0xE9, 0xC9, 0xD7, 0xF7, 0xDF,
                                            0xFF, 0xB5, 0xDE, 0xFE, '\n', '.',  '@',  '['}
               : std::vector<unsigned char>{'a', 'b', '\n', '.', '*', ']', '-', '^', '\\', 0xE9, 0};
  Gen g(seed, alphabet);
  std::vector<Case> cases;
  for (int i = 0; i < count; ++i) {
    Expr e = expr(g, 3);
    Case c{e.ours, e.python, caseless, {}};
    for (int j = 0; j < 12; ++j) {
      std::string s;
      if (j < 6) {
        e.sample(g, s);
        // Disturb some samples by a byte so that near misses are tried.
        if (j >= 4 && !s.empty())
          s[g.below(static_cast<int>(s.size()))] = static_cast<char>(g.letter());
      } else {
        int n = g.below(7);
        for (int k = 0; k < n; ++k) s += static_cast<char>(g.letter());
      }
      if (caseless && g.below(2)) {
        for (auto& ch : s) {
          unsigned char u = static_cast<unsigned char>(ch);
          if ((u >= 'a' && u <= 'z') || (u >= 0xE0 && u <= 0xFE && u != 0xF7))
            ch = static_cast<char>(u - 32);
        }
      }
      c.subjects.push_back(s);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// Runs the Python oracle; an empty result when python3 cannot be run.
std::vector<std::string> askPython(const std::vector<Case>& cases) {
  std::string input;
  for (auto& c : cases) {
    input += c.caseless ? "I " : "B ";
    input += hex(c.python) + " ";
    for (std::size_t i = 0; i < c.subjects.size(); ++i) {
      if (i) input += ",";
      input += hex(c.subjects[i]);
    }
    input += "\n";
  }
  std::string script = std::string(PARIVO_SOURCE_DIR) + "/tests/pbase/rx_oracle.py";
  auto chans = System::ops().open_process_full("python3 '" + script + "'");
  chans->in->output(input);
  chans->in->close();
  std::vector<std::string> lines;
  try {
    for (;;) lines.push_back(chans->out->inputLine());
  } catch (const Failure::EndOfFile&) {
  }
  auto status = System::ops().close_process_full(std::move(chans));
  if (status.kind != System::ProcessStatus::Kind::Exited || status.code != 0) return {};
  return lines;
}

void runDifferential(std::uint32_t seed, int count, bool caseless) {
  auto cases = generate(seed, count, caseless);
  auto answers = askPython(cases);
  if (answers.empty()) GTEST_SKIP() << "python3 is not available";
  ASSERT_EQ(answers.size(), cases.size());
  int compared = 0, positives = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("pattern '" + printable(c.ours) + "' (python '" + c.python + "')");
    ASSERT_NE(answers[i], "E") << "the generated pattern does not compile in Python";
    Rx::t r = Rx::rx(c.ours);
    if (c.caseless) r = Rx::case_insensitive(r);
    ASSERT_EQ(answers[i].size(), c.subjects.size());
    for (std::size_t j = 0; j < c.subjects.size(); ++j) {
      bool expected = answers[i][j] == '1';
      EXPECT_EQ(Rx::match_string(r, c.subjects[j]), expected)
          << "subject '" << printable(c.subjects[j]) << "'";
      ++compared;
      positives += expected;
    }
  }
  // The samples must reach both answers often, or the comparison says little.
  EXPECT_GT(positives, compared / 5);
  EXPECT_LT(positives, compared * 4 / 5);
}

TEST(RxOracleTest, RegexAgainstPythonOnBytes) {
  PV_POSIX_ONLY("the Python oracle runs on the build host");
  runDifferential(20261221, 1500, false);
}

TEST(RxOracleTest, CaseInsensitiveAgainstPythonOnLatin1) {
  PV_POSIX_ONLY("the Python oracle runs on the build host");
  runDifferential(424242, 800, true);
}

// ------------------------------------------------------------------ globs

// The shell's rules for matching a path against a glob: wildcards and
// brackets never match "/", and with the leading-dot rule a "." that starts
// the path or follows a "/" is matched only by a literal "." in the glob: a
// "*" standing there fails at once.
struct ShellGlob {
  std::string p, s;
  bool leadingDot;

  bool dotProtected(std::size_t j) const {
    return leadingDot && j < s.size() && s[j] == '.' && (j == 0 || s[j - 1] == '/');
  }
  // The bracket at p[i] ("[" included): whether c is in it, and its end.
  bool bracket(std::size_t i, unsigned char c, std::size_t& end) const {
    std::size_t k = i + 1;
    bool neg = p[k] == '!' || p[k] == '^';
    if (neg) ++k;
    bool in = false, first = true;
    while (first || p[k] != ']') {
      first = false;
      unsigned char lo = static_cast<unsigned char>(p[k++]);
      unsigned char hi = lo;
      if (p[k] == '-' && p[k + 1] != ']') {
        hi = static_cast<unsigned char>(p[k + 1]);
        k += 2;
      }
      if (lo > hi) std::swap(lo, hi);
      if (c >= lo && c <= hi) in = true;
    }
    end = k + 1;
    return in != neg;
  }
  bool match(std::size_t i, std::size_t j) const {
    if (i == p.size()) return j == s.size();
    char pc = p[i];
    if (pc == '*') {
      if (dotProtected(j)) return false;  // not even as the empty run
      for (std::size_t k = j;; ++k) {
        if (match(i + 1, k)) return true;
        if (k == s.size() || s[k] == '/') return false;
      }
    }
    if (j == s.size()) return false;
    if (pc == '?') return s[j] != '/' && !dotProtected(j) && match(i + 1, j + 1);
    if (pc == '[') {
      std::size_t end;
      bool in = bracket(i, static_cast<unsigned char>(s[j]), end);
      return in && s[j] != '/' && !dotProtected(j) && match(end, j + 1);
    }
    return s[j] == pc && match(i + 1, j + 1);
  }
};

TEST(RxOracleTest, GlobAgainstShellRules) {
  Gen g(777, {'a', 'b', '.', '/'});
  int positives = 0, compared = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string p;
    int n = g.below(7);
    for (int k = 0; k < n; ++k) {
      switch (g.below(8)) {
        case 0:
        case 1:
          p += '*';
          break;
        case 2:
          p += '?';
          break;
        case 3: {
          p += g.below(3) == 0 ? "[!" : "[";
          int m = 1 + g.below(2);
          for (int q = 0; q < m; ++q) {
            char c = static_cast<char>(g.letter());
            p += c;
            if (g.below(4) == 0) p += std::string("-") + static_cast<char>(g.letter());
          }
          p += ']';
          break;
        }
        default:
          p += static_cast<char>(g.letter());
      }
    }
    bool leadingDot = g.below(4) != 0;
    Rx::t r = Rx::glob_(leadingDot, p);
    for (int k = 0; k < 10; ++k) {
      std::string s;
      int m = g.below(6);
      for (int q = 0; q < m; ++q) s += static_cast<char>(g.letter());
      bool expected = ShellGlob{p, s, leadingDot}.match(0, 0);
      EXPECT_EQ(Rx::match_string(r, s), expected)
          << "glob '" << p << "' on '" << s << "' leading-dot rule " << leadingDot;
      ++compared;
      positives += expected;
    }
  }
  EXPECT_GT(positives, compared / 20);
}

}  // namespace
