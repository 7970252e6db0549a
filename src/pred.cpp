#include "pred.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "case.h"
#include "pbase/rx.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "system/failure.h"
#include "system/system.h"

namespace {

// The user's list is kept oldest first and seen newest first everywhere
// else: the one turned into the other.
std::vector<std::string> flipped(const std::vector<std::string>& l) {
  return std::vector<std::string>(l.rbegin(), l.rend());
}

Pred::List flippedList(const std::vector<std::string>& l) {
  return std::make_shared<const std::vector<std::string>>(flipped(l));
}

}  // namespace

// The list travels newest first, as it always has, whatever order it is
// kept in here.
template <>
struct Prefs::ValueCodec<Pred::List> {
  using Pair = std::pair<Pred::List, std::vector<std::string>>;
  static std::string encode(const Pred::List& v, const std::vector<std::string>& names) {
    return Marshal::to_string(Pair(flippedList(*v), names), Marshal::Sharing::On);
  }
  static Pred::List decode(const std::string& data) {
    return flippedList(*Marshal::from_string<Pair>(data).first);
  }
};

namespace Pred {

namespace {

// Texts looked up by a hash that a caller can also compute as it reads a
// path, so that every ancestor of a path is looked up in one pass over it.
class TextSet {
 public:
  static constexpr std::uint64_t kStart = 14695981039346656037ULL;
  static std::uint64_t add(std::uint64_t h, char c) {
    return (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  static std::uint64_t hash(std::string_view s) {
    std::uint64_t h = kStart;
    for (char c : s) h = add(h, c);
    return h;
  }
  void insert(std::string s) {
    std::uint64_t h = hash(s);
    if (!contains(s, h)) texts_.emplace(h, std::move(s));
  }
  bool contains(std::string_view s, std::uint64_t h) const {
    auto [b, e] = texts_.equal_range(h);
    for (auto it = b; it != e; ++it)
      if (it->second == s) return true;
    return false;
  }
  bool contains(std::string_view s) const { return contains(s, hash(s)); }
  bool empty() const { return texts_.empty(); }

 private:
  std::unordered_multimap<std::uint64_t, std::string> texts_;
};

// The patterns that are plain texts (no wildcard, no operator of an
// expression), matched by lookup rather than by the automaton: a list of
// many thousands of names costs a hash set, not an expression of many
// thousands of branches. Kept in the case mode's folding, as the path
// looked up is.
struct Literals {
  TextSet names;  // Name, without a slash: the path's last name
  TextSet paths;  // Path and Regex: the whole path
  TextSet below;  // BelowPath: the path or one of its ancestors
  bool fold = false;

  bool empty() const { return names.empty() && paths.empty() && below.empty(); }

  bool match(std::string_view path) const {
    if (empty()) return false;
    std::string folded;
    if (fold) {
      folded = Case::latin1Lowercase(path);
      path = folded;
    }
    if (paths.contains(path)) return true;
    if (!names.empty()) {
      std::size_t slash = path.rfind('/');
      if (names.contains(slash == std::string_view::npos ? path : path.substr(slash + 1)))
        return true;
    }
    if (!below.empty()) {
      std::uint64_t h = TextSet::kStart;
      for (std::size_t i = 0; i <= path.size(); ++i) {
        if ((i == path.size() || path[i] == '/') && below.contains(path.substr(0, i), h))
          return true;
        if (i < path.size()) h = TextSet::add(h, path[i]);
      }
    }
    return false;
  }
};

}  // namespace

struct State {
  // The user's list, kept oldest first so that a pattern is added at the
  // end (a profile of many thousands of lines loads in linear time); every
  // reader sees it newest first.
  Prefs::pref<List> pref;
  // The list this predicate built and may still extend in place: only
  // while the preference's value is that list and nothing else holds it.
  std::shared_ptr<std::vector<std::string>> growing;
  std::string name;
  List defaultPatterns;
  // Kept alive, not only remembered: a freed list's address could be reused
  // by its successor and hide the change.
  List lastPatterns, lastDefaultPatterns;
  int lastMode = 0;
  // The patterns: the plain texts, and the alternation of all others.
  Literals literals;
  Rx::t compiled = Rx::alt({});
  bool anyCompiled = false;
  std::vector<std::pair<Rx::t, std::string>> associated;
  int compilations = 0;
};

namespace {

const List& emptyList() {
  static const List l = std::make_shared<const std::vector<std::string>>();
  return l;
}

[[noreturn]] void illegal(std::string text) {
  throw Prefs::IllegalValue(std::move(text));
}

enum class Kind { Name, Path, BelowPath, Regex };

// A clause taken apart: its kind, its pattern (trimmed and normalized) and
// its associated string.
struct Clause {
  Kind kind;
  std::string whole;  // the text before "->", for the messages
  std::string pattern;
  std::optional<std::string> assoc;
};

Clause parseClause(const Case::modeOps& mode, const std::string& clause) {
  std::vector<std::string> parts = Util::splitIntoWordsByString(clause, "->");
  if (parts.size() > 2)
    illegal("Malformed pattern: \"" + clause + "\"\nOnly one instance of -> allowed.");
  std::optional<std::string> assoc;
  if (parts.size() == 2) assoc = Util::trimWhitespace(parts[1]);
  const std::string& pattern = parts[0];

  struct Keyword {
    std::string_view text;
    Kind kind;
  };
  static constexpr Keyword keywords[] = {{"Name ", Kind::Name},
                                         {"Path ", Kind::Path},
                                         {"BelowPath ", Kind::BelowPath},
                                         {"Regex ", Kind::Regex}};
  const Keyword* kw = nullptr;
  for (const Keyword& k : keywords) {
    if (Util::startswith(pattern, k.text)) {
      kw = &k;
      break;
    }
  }
  if (kw == nullptr)
    illegal("bad pattern: " + pattern +
            "\nA pattern must be introduced by one of the following keywords:\n"
            "    Name, Path, BelowPath or Regex.");
  std::string rest = mode.normalizePattern(
      Util::trimWhitespace(std::string_view(pattern).substr(kw->text.size())));
  auto malformed = [&](const char* why) {
    illegal("Malformed pattern: \"" + pattern + "\"\n'" +
            std::string(kw->text.substr(0, kw->text.size() - 1)) + "' patterns may not " + why);
  };
  if ((kw->kind == Kind::Path || kw->kind == Kind::BelowPath) && Util::startswith(rest, "/"))
    malformed("begin with a slash; only relative paths are allowed.");
  // No path ends with a slash: such a glob would silently ignore nothing,
  // and what the user meant to keep apart would be synchronized.
  if (kw->kind != Kind::Regex && !rest.empty() && rest.back() == '/')
    malformed("end with a slash; a directory is named without one.");
  return {kw->kind, pattern, std::move(rest), std::move(assoc)};
}

// Whether the pattern matches its own text only: none of its bytes means
// anything to the glob or expression syntax (a few that mean nothing where
// they stand are counted as meaning something; such a pattern just takes
// the automaton's way). A name with a slash takes it too, since it would
// have to be looked up at every depth.
bool isPlainText(const Clause& c) {
  std::string_view special = c.kind == Kind::Regex ? "\\.()^$[]{}*+?|" : "\\*?[]{},";
  if (c.pattern.find_first_of(special) != std::string::npos) return false;
  return c.kind != Kind::Name || c.pattern.find('/') == std::string::npos;
}

Rx::t expression(const Clause& c) {
  try {
    // Patterns match the whole relative path; a '*' or '?' at the start of
    // a name does not match a leading '.'.
    switch (c.kind) {
      case Kind::Name: {
        static const Rx::t anyDirectory = Rx::rx("(.*/)?");
        return Rx::seq({anyDirectory, Rx::globx_(true, c.pattern)});
      }
      case Kind::Path:
        return Rx::globx_(true, c.pattern);
      case Kind::BelowPath: {
        static const Rx::t anyBelow = Rx::rx("(/.*)?");
        return Rx::seq({Rx::globx_(true, c.pattern), anyBelow});
      }
      case Kind::Regex:
        return Rx::rx(c.pattern);
    }
  } catch (const Rx::Parse_error&) {
  } catch (const Rx::Not_supported&) {
  }
  illegal("Malformed pattern \"" + c.whole + "\".");
}

// The parser's check of a new clause: a plain text needs no compiling to
// be known sound.
void check(const std::string& clause) {
  Clause c = parseClause(Case::ops(), clause);
  if (!isPlainText(c)) expression(c);
}

void recompileIfNeeded(State& s) {
  const Case::modeOps& mode = Case::ops();
  const List& patterns = Prefs::read(s.pref);
  if (mode.mode() == s.lastMode && patterns == s.lastPatterns &&
      s.defaultPatterns == s.lastDefaultPatterns)
    return;
  const bool fold = mode.caseInsensitiveMatch();
  Literals literals;
  literals.fold = fold;
  std::vector<Rx::t> all;
  std::vector<std::pair<Rx::t, std::string>> associated;
  auto add = [&](const std::vector<std::string>& clauses) {
    for (const std::string& text : clauses) {
      Clause c = parseClause(mode, text);
      if (!c.assoc && isPlainText(c)) {
        std::string key = fold ? Case::latin1Lowercase(c.pattern) : std::move(c.pattern);
        TextSet& set = c.kind == Kind::Name        ? literals.names
                       : c.kind == Kind::BelowPath ? literals.below
                                                   : literals.paths;
        set.insert(std::move(key));
        continue;
      }
      Rx::t rx = expression(c);
      if (c.assoc) associated.emplace_back(fold ? Rx::case_insensitive(rx) : rx, std::move(*c.assoc));
      all.push_back(std::move(rx));
    }
  };
  add(*s.defaultPatterns);
  add(flipped(*patterns));
  Rx::t compiled = Rx::alt(all);
  if (fold) compiled = Rx::case_insensitive(compiled);
  // Nothing is changed until every clause compiled: a malformed clause
  // fails every use instead of leaving half a predicate.
  s.literals = std::move(literals);
  s.compiled = std::move(compiled);
  s.anyCompiled = !all.empty();
  s.associated = std::move(associated);
  s.lastPatterns = patterns;
  s.lastDefaultPatterns = s.defaultPatterns;
  s.lastMode = mode.mode();
  ++s.compilations;
}

}  // namespace

t create(const Def& d) {
  auto s = std::make_shared<State>();
  s->name = d.name;
  s->defaultPatterns = emptyList();
  s->lastPatterns = emptyList();
  s->lastDefaultPatterns = emptyList();
  s->lastMode = Case::ops().mode();
  std::string doc =
      (d.advanced ? "!" : "") + std::string("add a pattern to the ") + d.name + " list";
  State* state = s.get();  // the preference lives no longer than the predicate's state
  s->pref = Prefs::createAdding<List>(
      {.name = d.name, .local = d.local, .dflt = emptyList(), .doc = doc, .fulldoc = d.fulldoc},
      [state](List& current, const std::string& clause) {
        check(clause);
        // Extended in place only when no one else can see the change (a
        // compiled predicate keeps the list it was compiled from, and tells
        // a change by the list's identity); otherwise a new list.
        if (!(state->growing && current == state->growing && current.use_count() == 2)) {
          auto l = std::make_shared<std::vector<std::string>>();
          l->reserve(current->size() + 1);
          l->insert(l->end(), current->begin(), current->end());
          state->growing = l;
          current = std::move(l);
        }
        state->growing->push_back(clause);
      },
      [](const List& l) { return flipped(*l); });
  return t(std::move(s));
}

void addDefaultPatterns(const t& p, const std::vector<std::string>& clauses) {
  State& s = p.state();
  auto l = std::make_shared<std::vector<std::string>>(clauses);
  l->insert(l->end(), s.defaultPatterns->begin(), s.defaultPatterns->end());
  s.defaultPatterns = std::move(l);
}

void alias(const t& p, const std::string& name) {
  Prefs::alias(p.state().pref, name);
}

void intern(const t& p, const std::vector<std::string>& clauses) {
  Prefs::set(p.state().pref,
             flippedList(clauses));
}

std::vector<std::string> extern_(const t& p) {
  const List& l = Prefs::read(p.state().pref);
  return flipped(*l);
}

const Prefs::pref<List>& pref(const t& p) {
  return p.state().pref;
}

bool test(const t& p, std::string_view path) {
  State& s = p.state();
  recompileIfNeeded(s);
  std::string n = Case::ops().normalizeMatchedString(path);
  bool r = s.literals.match(n) || (s.anyCompiled && Rx::match_string(s.compiled, n));
  static const std::string category = "pred";
  if (Trace::enabled(category))
    Util::debug(category, [&] { Util::msg("%s '%s' = %b\n", s.name, std::string(path), r); });
  return r;
}

std::string assoc(const t& p, std::string_view path) {
  State& s = p.state();
  recompileIfNeeded(s);
  std::string n = Case::ops().normalizeMatchedString(path);
  for (const auto& [rx, str] : s.associated)
    if (Rx::match_string(rx, n)) return str;
  throw Failure::NotFound();
}

std::vector<std::string> assoc_all(const t& p, std::string_view path) {
  State& s = p.state();
  recompileIfNeeded(s);
  std::string n = Case::ops().normalizeMatchedString(path);
  std::vector<std::string> r;
  for (const auto& [rx, str] : s.associated)
    if (Rx::match_string(rx, n)) r.push_back(str);
  return r;
}

std::vector<std::string> extern_associated_strings(const t& p) {
  State& s = p.state();
  recompileIfNeeded(s);
  std::vector<std::string> r;
  r.reserve(s.associated.size());
  for (const auto& a : s.associated) r.push_back(a.second);
  return r;
}

int compilations(const t& p) {
  return p.state().compilations;
}

void init() {
#ifdef PARIVO_CRASH_POINTS
  // The test build's seam: PARIVO_TEST_RX_TERMS sets the pattern engine's
  // term budget, so that a test reaches with a few thousand patterns what
  // hundreds of thousands reach with the real budget. A build without the
  // tests has no such seam.
  try {
    Rx::Limits l = Rx::limits();
    l.terms = std::stoul(System::getenv("PARIVO_TEST_RX_TERMS"));
    Rx::setLimitsForTesting(l);
  } catch (const Failure::NotFound&) {
  }
#endif
}

}  // namespace Pred
