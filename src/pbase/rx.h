// The program's own pattern engine over bytes: patterns built from a few
// combinators or parsed from a regular-expression or a shell-glob syntax,
// matched against whole byte strings by a deterministic automaton that is
// built lazily from derivatives of the pattern, over the classes of bytes the
// pattern cannot tell apart ("colours").
//
// Patterns see bytes only: a multi-byte UTF-8 character is a sequence of bytes
// to them. Everything here runs on the one thread of the program logic.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Rx {

// Syntax errors of the parsers. They carry no text: the caller knows the
// pattern and names it in its own message.
class Parse_error : public std::exception {
 public:
  const char* what() const noexcept override { return "Rx.Parse_error"; }
};
// Bracket forms the parsers recognise but do not implement ([:class:],
// [=equiv=], an unclosed [.c form).
class Not_supported : public std::exception {
 public:
  const char* what() const noexcept override { return "Rx.Not_supported"; }
};

// A set of byte values: sorted, disjoint, non-adjacent closed intervals.
class ByteSet {
 public:
  using Interval = std::pair<int, int>;
  ByteSet() = default;
  static ByteSet byte(int b);
  // The bounds are swapped when given in reverse order.
  static ByteSet range(int lo, int hi);
  static ByteSet all() { return range(0, 255); }

  ByteSet unite(const ByteSet& o) const;
  ByteSet intersect(const ByteSet& o) const;
  ByteSet complement() const;
  ByteSet minus(const ByteSet& o) const { return intersect(o.complement()); }
  // Every interval moved by d; what leaves 0..255 entirely is dropped, what
  // leaves it partly is cut at the bounds.
  ByteSet shift(int d) const;
  bool contains(int b) const;
  bool isEmpty() const { return iv_.empty(); }
  const std::vector<Interval>& intervals() const { return iv_; }
  bool operator==(const ByteSet&) const = default;

 private:
  static ByteSet normalized(std::vector<Interval> v);
  std::vector<Interval> iv_;
};

struct Def;
struct Automaton;

// A pattern: its definition and the automaton compiled on its first match.
// Copies share the automaton.
class t {
 public:
  explicit t(std::shared_ptr<const Def> d);
  const std::shared_ptr<const Def>& defPtr() const { return def_; }
  // For tests and diagnostics: number of automaton states built so far, 0
  // before the first match.
  std::size_t stateCount() const;

 private:
  friend void force(const t& r);
  friend bool match_str(const t& r, std::string_view s);
  std::shared_ptr<const Def> def_;
  std::shared_ptr<std::unique_ptr<Automaton>> cache_;
};

// Parsers. Rx::Parse_error and Rx::Not_supported as above; a pattern nesting
// deeper than the engine allows, or whose braces expand to too many globs,
// fails with Util::Fatal naming the pattern.
t rx(std::string_view s);
// The glob parsers take the leading-dot flag explicitly (hence the trailing
// underscore). With leadingDot set, a wildcard at the start of a name component does not
// match a leading "."; it must be written.
t glob_(bool leadingDot, std::string_view s);
// Expands {a,b} alternatives, then parses every expansion as a glob.
t globx_(bool leadingDot, std::string_view s);

// Combinators; list order is kept.
t alt(const std::vector<t>& l);
t seq(const std::vector<t>& l);
t empty();  // matches nothing, the empty text included
// Definitions for building patterns by hand.
t set(const ByteSet& s);
t str(std::string_view s);
t rep(const t& p, int min, std::optional<int> max);
t bol();
t eol();

// The same pattern with the letters of Latin-1 matched in either case: a new,
// uncompiled value.
t case_insensitive(const t& r);

// Whether the whole text matches; compiles on first use.
bool match_string(const t& r, std::string_view s);
void force(const t& r);
bool match_str(const t& r, std::string_view s);

// Limits that keep a hostile pattern from exhausting memory or the stack.
inline constexpr int kMaxParseNesting = 200;  // groups, or braces, inside each other
inline constexpr int kMaxDefDepth = 1000;     // depth of a definition tree
inline constexpr std::size_t kMaxGlobExpansions = 10000;
// The tables that matching fills. Past memoEntries the derivative memo is
// emptied and past states an automaton starts again from its initial state
// (both at the start of a match; results do not change); the memo is also
// emptied before the term limit below is declared reached. When the live terms
// would weigh more than terms (a node counts one, and one more per member of
// an alternative), or when one text needs more than work steps of building
// the automaton, matching fails with Util::Fatal. The term and work limits
// (and the weights at which the tables are emptied) grow with what the live
// compiled patterns themselves weigh: they bound what matching adds to a
// pattern, not the pattern, whose size is its definition's.
struct Limits {
  std::size_t memoEntries = std::size_t{1} << 20;
  std::size_t states = std::size_t{1} << 16;
  std::size_t terms = std::size_t{1} << 21;
  std::size_t work = std::size_t{1} << 26;
};
const Limits& limits();
void setLimitsForTesting(const Limits& l);

// For tests: sizes of the shared tables and how often they were emptied.
struct Stats {
  std::size_t termWeight;
  std::size_t derivMemo;
  std::size_t memoFlushes;
  std::size_t automatonResets;
};
Stats stats();

void init();

}  // namespace Rx
