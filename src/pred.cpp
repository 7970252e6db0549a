#include "pred.h"

#include <optional>
#include <utility>

#include "case.h"
#include "pbase/rx.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "system/failure.h"
#include "system/system.h"

// The list travels newest first, as it always has, whatever order it is
// kept in here.
template <>
struct Prefs::ValueCodec<Pred::List> {
  using Pair = std::pair<Pred::List, std::vector<std::string>>;
  static Pred::List reversed(const Pred::List& l) {
    return std::make_shared<const std::vector<std::string>>(l->rbegin(), l->rend());
  }
  static std::string encode(const Pred::List& v, const std::vector<std::string>& names) {
    return Marshal::to_string(Pair(reversed(v), names), Marshal::Sharing::On);
  }
  static Pred::List decode(const std::string& data) {
    return reversed(Marshal::from_string<Pair>(data).first);
  }
};

namespace Pred {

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
  Rx::t compiled = Rx::alt({});
  std::vector<std::pair<Rx::t, std::string>> associated;
  int compilations = 0;
};

namespace {

const List& emptyList() {
  static const List l = std::make_shared<const std::vector<std::string>>();
  return l;
}

struct Compiled {
  Rx::t rx;
  std::optional<std::string> assoc;
};

[[noreturn]] void illegal(std::string text) {
  throw Prefs::IllegalValue(std::move(text));
}

Compiled compileClause(const Case::modeOps& mode, const std::string& clause) {
  std::vector<std::string> parts = Util::splitIntoWordsByString(clause, "->");
  if (parts.size() > 2)
    illegal("Malformed pattern: \"" + clause + "\"\nOnly one instance of -> allowed.");
  std::optional<std::string> assoc;
  if (parts.size() == 2) assoc = Util::trimWhitespace(parts[1]);
  const std::string& pattern = parts[0];

  enum class Kind { Name, Path, BelowPath, Regex };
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
  if ((kw->kind == Kind::Path || kw->kind == Kind::BelowPath) && Util::startswith(rest, "/"))
    illegal("Malformed pattern: \"" + pattern + "\"\n'" +
            std::string(kw->text.substr(0, kw->text.size() - 1)) +
            "' patterns may not begin with a slash; only relative paths are allowed.");
  try {
    // Patterns match the whole relative path; a '*' or '?' at the start of
    // a name does not match a leading '.'.
    switch (kw->kind) {
      case Kind::Name:
        return {Rx::seq({Rx::rx("(.*/)?"), Rx::globx_(true, rest)}), assoc};
      case Kind::Path:
        return {Rx::globx_(true, rest), assoc};
      case Kind::BelowPath:
        return {Rx::seq({Rx::globx_(true, rest), Rx::rx("(/.*)?")}), assoc};
      case Kind::Regex:
        return {Rx::rx(rest), assoc};
    }
  } catch (const Rx::Parse_error&) {
  } catch (const Rx::Not_supported&) {
  }
  illegal("Malformed pattern \"" + pattern + "\".");
}

void recompileIfNeeded(State& s) {
  const Case::modeOps& mode = Case::ops();
  const List& patterns = Prefs::read(s.pref);
  if (mode.mode() == s.lastMode && patterns == s.lastPatterns &&
      s.defaultPatterns == s.lastDefaultPatterns)
    return;
  std::vector<Rx::t> all;
  std::vector<std::pair<Rx::t, std::string>> associated;
  auto add = [&](const std::vector<std::string>& clauses) {
    for (const std::string& c : clauses) {
      Compiled r = compileClause(mode, c);
      if (r.assoc)
        associated.emplace_back(mode.caseInsensitiveMatch() ? Rx::case_insensitive(r.rx) : r.rx,
                                std::move(*r.assoc));
      all.push_back(std::move(r.rx));
    }
  };
  add(*s.defaultPatterns);
  add(std::vector<std::string>(patterns->rbegin(), patterns->rend()));
  Rx::t compiled = Rx::alt(all);
  if (mode.caseInsensitiveMatch()) compiled = Rx::case_insensitive(compiled);
  // Nothing is changed until every clause compiled: a malformed clause
  // fails every use instead of leaving half a predicate.
  s.compiled = std::move(compiled);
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
        compileClause(Case::ops(), clause);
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
      [](const List& l) { return std::vector<std::string>(l->rbegin(), l->rend()); });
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
             List(std::make_shared<const std::vector<std::string>>(clauses.rbegin(), clauses.rend())));
}

std::vector<std::string> extern_(const t& p) {
  const List& l = Prefs::read(p.state().pref);
  return std::vector<std::string>(l->rbegin(), l->rend());
}

const Prefs::pref<List>& pref(const t& p) {
  return p.state().pref;
}

bool test(const t& p, std::string_view path) {
  State& s = p.state();
  recompileIfNeeded(s);
  bool r = Rx::match_string(s.compiled, Case::ops().normalizeMatchedString(path));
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
