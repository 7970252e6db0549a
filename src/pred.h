// Pattern predicates: a preference holding a list of path patterns, and the
// one expression they compile to. Ignore lists, links to follow, paths to
// merge or back up are all such lists; each occurrence of the preference in
// a profile or on the command line adds one pattern, newest first.
//
// A clause is "Name ", "Path ", "BelowPath " or "Regex " (letter case and
// the blank significant) and a glob or expression, optionally followed by
// "->" and a string associated with the pattern. A clause is compiled when
// it is given, so a malformed one is refused right there.
//
// The compiled expression follows the case mode, so it is rebuilt whenever
// the mode, the user's list or the program's default patterns change; lists
// are compared by identity (a list that a compiled expression was built
// from is never changed in place, only replaced), which makes the check
// free on every match.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pbase/prefs.h"

namespace Pred {

using List = std::shared_ptr<const std::vector<std::string>>;

// Described as preferences are: Pred::create({.name = "ignore", .fulldoc = "..."}).
struct Def {
  std::string name{};
  bool local = false;
  bool advanced = false;  // listed among the advanced options
  std::string fulldoc{};
};

struct State;

// A handle; copies share the predicate.
class t {
 public:
  explicit t(std::shared_ptr<State> s) : s_(std::move(s)) {}
  State& state() const { return *s_; }

 private:
  std::shared_ptr<State> s_;
};

// Creates the preference (one-line documentation "add a pattern to the
// <name> list", advanced when asked). Call from a module's init().
t create(const Def& d);

// The program's own patterns, put in front of the earlier ones.
void addDefaultPatterns(const t& p, const std::vector<std::string>& clauses);
void alias(const t& p, const std::string& name);
// Sets the user's list (as an explicitly set value); a malformed clause
// fails at the next use of the predicate.
void intern(const t& p, const std::vector<std::string>& clauses);
// The user's list, newest first.
std::vector<std::string> extern_(const t& p);
const Prefs::pref<List>& pref(const t& p);

// Whether the path string matches one of the patterns.
bool test(const t& p, std::string_view path);
// The associated string of the first pattern, in pattern order, that carries
// one and matches; Failure::NotFound when none does.
std::string assoc(const t& p, std::string_view path);
std::vector<std::string> assoc_all(const t& p, std::string_view path);
std::vector<std::string> extern_associated_strings(const t& p);

// How many times the predicate has been compiled (for tests).
int compilations(const t& p);

void init();

}  // namespace Pred
