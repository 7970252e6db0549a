// Lazily built deterministic matching over derivatives.
//
// Terms (the normalized internal form of a definition, over colour sets) are
// hash-consed: equal terms are one node, so equality is pointer equality and
// the memo and state tables key on node addresses. Nodes are reference
// counted; the memo tables and the automata hold references, and a node that
// nothing holds any more leaves the hash-consing table. That is what lets the
// memo tables be flushed when they grow past their limit without any
// automaton noticing.
//
// Anchors make the derivative depend on the position: whether the previous
// byte started a line (the beginning of the text or after a newline) and
// whether the next byte is a newline (or the text ends). Anchors put the
// newline byte in a colour of its own, so both facts are known from colours;
// a state is a term plus the "at the beginning of a line" flag, which is
// dropped for terms without anchors.
#include "pbase/rx.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <climits>
#include <unordered_map>
#include <unordered_set>

#include "pbase/pprintf.h"
#include "pbase/util.h"
#include "system/failure.h"

namespace Rx {

// ---------------------------------------------------------------- byte sets

ByteSet ByteSet::normalized(std::vector<Interval> v) {
  std::sort(v.begin(), v.end());
  ByteSet r;
  for (auto [lo, hi] : v) {
    if (lo > hi) continue;
    if (!r.iv_.empty() && lo <= r.iv_.back().second + 1) {
      r.iv_.back().second = std::max(r.iv_.back().second, hi);
    } else {
      r.iv_.push_back({lo, hi});
    }
  }
  return r;
}

ByteSet ByteSet::byte(int b) {
  return range(b, b);
}

ByteSet ByteSet::range(int lo, int hi) {
  if (lo > hi) std::swap(lo, hi);
  lo = std::clamp(lo, 0, 255);
  hi = std::clamp(hi, 0, 255);
  ByteSet r;
  r.iv_.push_back({lo, hi});
  return r;
}

ByteSet ByteSet::unite(const ByteSet& o) const {
  std::vector<Interval> v = iv_;
  v.insert(v.end(), o.iv_.begin(), o.iv_.end());
  return normalized(std::move(v));
}

ByteSet ByteSet::intersect(const ByteSet& o) const {
  std::vector<Interval> v;
  std::size_t i = 0, j = 0;
  while (i < iv_.size() && j < o.iv_.size()) {
    int lo = std::max(iv_[i].first, o.iv_[j].first);
    int hi = std::min(iv_[i].second, o.iv_[j].second);
    if (lo <= hi) v.push_back({lo, hi});
    if (iv_[i].second < o.iv_[j].second) {
      ++i;
    } else {
      ++j;
    }
  }
  return normalized(std::move(v));
}

ByteSet ByteSet::complement() const {
  std::vector<Interval> v;
  int next = 0;
  for (auto [lo, hi] : iv_) {
    if (lo > next) v.push_back({next, lo - 1});
    next = hi + 1;
  }
  if (next <= 255) v.push_back({next, 255});
  return normalized(std::move(v));
}

ByteSet ByteSet::shift(int d) const {
  std::vector<Interval> v;
  for (auto [lo, hi] : iv_) {
    int l = lo + d, h = hi + d;
    if (h < 0 || l > 255) continue;
    v.push_back({std::max(l, 0), std::min(h, 255)});
  }
  return normalized(std::move(v));
}

bool ByteSet::contains(int b) const {
  for (auto [lo, hi] : iv_)
    if (b >= lo && b <= hi) return true;
  return false;
}

// -------------------------------------------------------------- definitions

// A set is kept with its negation flag rather than complemented at once: the
// case-insensitive form of a negated bracket must be the complement of the
// case-insensitive bracket, or [^a] would come to match "a".
struct Def {
  enum Kind { Set, Seq, Alt, Rep, Bol, Eol } kind;
  ByteSet set;
  bool negated = false;
  std::vector<std::shared_ptr<const Def>> items;  // Seq, Alt; Rep: the body
  int min = 0;
  int max = -1;  // -1: no maximum
  int depth = 1;

  ByteSet bytes() const { return negated ? set.complement() : set; }
};

namespace {

using DefP = std::shared_ptr<const Def>;

[[noreturn]] void tooDeep() {
  throw Util::Fatal(Pprintf::sprintf(
      "Pattern too complex: it nests more than %d levels of definitions", kMaxDefDepth));
}

DefP withDepth(Def d) {
  int depth = 0;
  for (auto& i : d.items) depth = std::max(depth, i->depth);
  d.depth = depth + 1;
  if (d.depth > kMaxDefDepth) tooDeep();
  return std::make_shared<const Def>(std::move(d));
}

DefP dSet(ByteSet s, bool negated = false) {
  Def d{Def::Set, std::move(s), negated, {}, 0, -1, 1};
  return withDepth(std::move(d));
}
// One definition per byte value, shared by every pattern that names it: a
// list of many thousands of patterns holds mostly such bytes.
DefP dByte(int b) {
  static std::array<DefP, 256> bytes;
  DefP& d = bytes[static_cast<std::size_t>(b & 0xFF)];
  if (!d) d = dSet(ByteSet::byte(b));
  return d;
}
DefP dList(Def::Kind k, std::vector<DefP> l) {
  if (l.size() == 1) return l[0];
  Def d{k, {}, false, std::move(l), 0, -1, 1};
  return withDepth(std::move(d));
}
DefP dSeq(std::vector<DefP> l) {
  return dList(Def::Seq, std::move(l));
}
DefP dAlt(std::vector<DefP> l) {
  return dList(Def::Alt, std::move(l));
}
DefP dEps() {
  return dSeq({});
}
DefP dNothing() {
  return dAlt({});
}
DefP dRep(DefP p, int min, int max) {
  Def d{Def::Rep, {}, false, {std::move(p)}, min, max, 1};
  return withDepth(std::move(d));
}
DefP dAnchor(Def::Kind k) {
  Def d{k, {}, false, {}, 0, -1, 1};
  return withDepth(std::move(d));
}

// ------------------------------------------------------------------- terms

using Colours = std::bitset<256>;

struct Node {
  enum Kind : std::uint8_t { Set, Alt, Seq, Rep, Bol, Eol, Eps } kind;
  // Bit (atBol * 2 + atEol): can match the empty text there; atBol: the
  // previous byte starts a line; atEol: the next byte is a newline or the
  // text ends.
  std::uint8_t nullMask = 0;
  bool anchors = false;
  std::uint32_t refs = 0;
  std::uint64_t id = 0;
  std::size_t hash = 0;
  int depth = 1;  // nesting of recursion over the term (a sequence's tail not counted)
  Colours cs;
  Node* head = nullptr;     // Seq: first element (never a sequence); Rep: body
  Node* tail = nullptr;     // Seq: the rest (never empty)
  std::vector<Node*> kids;  // Alt: members, ordered by id, no duplicates
  int min = 0, max = -1;

  bool nullable(int ctx) const { return (nullMask >> ctx) & 1; }
};

struct NodeHash {
  std::size_t operator()(const Node* n) const { return n->hash; }
};
struct NodeEq {
  bool operator()(const Node* a, const Node* b) const {
    return a->hash == b->hash && a->kind == b->kind && a->head == b->head && a->tail == b->tail &&
           a->min == b->min && a->max == b->max && a->cs == b->cs && a->kids == b->kids;
  }
};

struct Engine;
Engine& engine();

void releaseNode(Node* n);

class Ref {
 public:
  Ref() = default;
  explicit Ref(Node* p) : p_(p) {
    if (p_) ++p_->refs;
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) releaseNode(p_);
  }
  Node* get() const { return p_; }
  Node* operator->() const { return p_; }
  bool operator==(const Ref& o) const { return p_ == o.p_; }

 private:
  Node* p_ = nullptr;
};

struct DerivKey {
  Node* n;
  std::uint16_t colour;
  std::uint8_t ctx;
  bool operator==(const DerivKey&) const = default;
};
struct DerivKeyHash {
  std::size_t operator()(const DerivKey& k) const {
    return std::hash<const void*>()(k.n) * 31 + k.colour * 4 + k.ctx;
  }
};

struct Engine {
  std::unordered_set<Node*, NodeHash, NodeEq> terms{101};
  // Key node and result are both held.
  std::unordered_map<DerivKey, std::pair<Ref, Ref>, DerivKeyHash> deriv{101};
  std::uint64_t nextId = 0;
  std::size_t memoFlushes = 0, automatonResets = 0;
  Limits limits;
  // What the live terms weigh: one per node and one per alternative member,
  // since a wide alternative costs memory in proportion to its width.
  std::size_t weight = 0;
  // Construction work done in the current match: derivatives taken and
  // members of alternatives gathered.
  std::size_t work = 0;
  // What the live automata's own patterns weigh, as translated. The limits
  // guard against a pattern whose automaton grows far beyond the pattern;
  // they grow with what the patterns themselves weigh, so that a long list
  // of patterns (an ignore list of many thousands of lines) is not taken
  // for a hostile one, nor its automaton thrown away at every match.
  std::size_t patternWeight = 0;
  // While a pattern is translated: its size is the size of its definition,
  // already in memory, so neither limit applies.
  bool translating = false;
  Ref nothing, eps;

  std::size_t termBudget() const { return limits.terms + 2 * patternWeight; }
  std::size_t workBudget() const { return limits.work + 8 * patternWeight; }
};

void chargeWork(std::size_t n) {
  auto& e = engine();
  if (e.translating) return;
  e.work += n;
  if (e.work > e.workBudget())
    throw Util::Fatal(Pprintf::sprintf(
        "Pattern too complex to match: one text needs more than %d steps of construction",
        e.workBudget()));
}

std::size_t weightOf(const Node* n) {
  return 1 + n->kids.size();
}

void destroyNodes(Node* n) {
  // Iterative, so that a long sequence does not recurse once per element.
  std::vector<Node*> todo{n};
  auto& e = engine();
  while (!todo.empty()) {
    Node* x = todo.back();
    todo.pop_back();
    e.terms.erase(x);
    e.weight -= weightOf(x);
    auto drop = [&](Node* c) {
      if (c && --c->refs == 0) todo.push_back(c);
    };
    drop(x->head);
    drop(x->tail);
    for (Node* k : x->kids) drop(k);
    delete x;
  }
}

void releaseNode(Node* n) {
  if (--n->refs == 0) destroyNodes(n);
}

std::size_t mix(std::size_t h, std::size_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// The node equal to the candidate: the one already known, or the candidate.
Ref intern(std::unique_ptr<Node> c) {
  std::size_t h = mix(std::hash<int>()(c->kind), std::hash<Colours>()(c->cs));
  h = mix(h, c->head ? c->head->hash : 0);
  h = mix(h, c->tail ? c->tail->hash : 0);
  h = mix(h, static_cast<std::size_t>(c->min) * 1000003u + static_cast<std::size_t>(c->max));
  for (Node* k : c->kids) h = mix(h, k->hash);
  c->hash = h;
  auto& e = engine();
  auto it = e.terms.find(c.get());
  if (it != e.terms.end()) return Ref(*it);
  if (!e.translating && e.weight + weightOf(c.get()) > e.termBudget()) {
    // What only the memo holds can go at once: every term in use is held by
    // an automaton or by the computation under way.
    e.deriv.clear();
    ++e.memoFlushes;
    if (e.weight + weightOf(c.get()) > e.termBudget())
      throw Util::Fatal(Pprintf::sprintf(
          "Pattern too complex to match: it needs more than %d terms", e.termBudget()));
  }
  int depth = 0;
  bool anchors = c->kind == Node::Bol || c->kind == Node::Eol;
  auto take = [&](Node* k, int add) {
    if (!k) return;
    ++k->refs;
    depth = std::max(depth, k->depth + add);
    anchors = anchors || k->anchors;
  };
  take(c->head, 1);
  take(c->tail, 0);
  for (Node* k : c->kids) take(k, 1);
  c->depth = std::max(depth, 1);
  c->anchors = anchors;
  if (c->depth > 2 * kMaxDefDepth + 16) {
    for (Node* k : c->kids) --k->refs;
    if (c->head) --c->head->refs;
    if (c->tail) --c->tail->refs;
    tooDeep();
  }
  switch (c->kind) {
    case Node::Set:
      c->nullMask = 0;
      break;
    case Node::Eps:
      c->nullMask = 0xF;
      break;
    case Node::Bol:
      c->nullMask = 0xC;  // atBol
      break;
    case Node::Eol:
      c->nullMask = 0xA;  // atEol
      break;
    case Node::Alt:
      c->nullMask = 0;
      for (Node* k : c->kids) c->nullMask |= k->nullMask;
      break;
    case Node::Seq:
      c->nullMask = c->head->nullMask & c->tail->nullMask;
      break;
    case Node::Rep:
      c->nullMask = c->min == 0 ? 0xF : c->head->nullMask;
      break;
  }
  c->id = e.nextId++;
  Node* n = c.release();
  e.terms.insert(n);
  e.weight += weightOf(n);
  return Ref(n);
}

std::unique_ptr<Node> node(Node::Kind k) {
  auto n = std::make_unique<Node>();
  n->kind = k;
  return n;
}

// Lives as long as the process and is never destroyed, so that no term
// outlives the table it is kept in.
Engine* gEngine = nullptr;

Engine& engine() {
  if (!gEngine) {
    gEngine = new Engine;
    gEngine->nothing = intern(node(Node::Alt));
    gEngine->eps = intern(node(Node::Eps));
  }
  return *gEngine;
}

const Ref& nothing() {
  return engine().nothing;
}
const Ref& eps() {
  return engine().eps;
}
bool isNothing(const Ref& r) {
  return r == nothing();
}

Ref mkSet(const Colours& cs) {
  if (cs.none()) return nothing();
  auto n = node(Node::Set);
  n->cs = cs;
  return intern(std::move(n));
}

Ref rawSeq(Node* h, Node* t) {
  auto n = node(Node::Seq);
  n->head = h;
  n->tail = t;
  return intern(std::move(n));
}

// Sequence of two terms, flattened: a sequence's head is never a sequence.
Ref mkSeq(const Ref& a, const Ref& b) {
  if (isNothing(a) || isNothing(b)) return nothing();
  if (a == eps()) return b;
  if (b == eps()) return a;
  if (a->kind != Node::Seq) return rawSeq(a.get(), b.get());
  std::vector<Node*> heads;
  Node* x = a.get();
  while (x->kind == Node::Seq) {
    heads.push_back(x->head);
    x = x->tail;
  }
  heads.push_back(x);
  Ref r = b;
  for (auto it = heads.rbegin(); it != heads.rend(); ++it) r = rawSeq(*it, r.get());
  return r;
}

bool byId(const Node* a, const Node* b) {
  return a->id < b->id;
}

// How deep sequences that start alike are merged: while a pattern is
// translated, far enough that a long list of patterns becomes a tree of
// their common beginnings, whose derivatives touch only the branches a byte
// takes; in a derivative, a few levels (what was merged stays merged).
constexpr int kTranslateMergeDepth = 256;
constexpr int kDerivMergeDepth = 4;

// Alternative: flattened, without the members that match nothing, in id
// order without duplicates, and with sequences that start alike merged.
// Merging recurses into the remainders; past the depth above it stops, which
// only loses sharing, never correctness.
Ref mkAltDepth(const std::vector<Ref>& l, int mergeDepth) {
  std::vector<Node*> flat;
  for (const Ref& m : l) {
    if (m->kind == Node::Alt) {
      flat.insert(flat.end(), m->kids.begin(), m->kids.end());
    } else {
      flat.push_back(m.get());
    }
  }
  chargeWork(flat.size());
  std::sort(flat.begin(), flat.end(), byId);
  flat.erase(std::unique(flat.begin(), flat.end()), flat.end());
  // Hold the members: building merged members may release the inputs' nodes.
  std::vector<Ref> held(flat.begin(), flat.end());
  if (mergeDepth < (engine().translating ? kTranslateMergeDepth : kDerivMergeDepth)) {
    std::unordered_map<Node*, std::vector<Ref>> byHead;
    bool shared = false;
    for (Node* m : flat) {
      if (m->kind != Node::Seq) continue;
      auto& v = byHead[m->head];
      v.push_back(Ref(m->tail));
      if (v.size() > 1) shared = true;
    }
    if (shared) {
      std::vector<Ref> merged;
      for (Node* m : flat) {
        if (m->kind != Node::Seq) {
          merged.push_back(Ref(m));
          continue;
        }
        auto& v = byHead[m->head];
        if (v.size() == 1) {
          merged.push_back(Ref(m));
        } else if (!v.empty()) {
          merged.push_back(mkSeq(Ref(m->head), mkAltDepth(v, mergeDepth + 1)));
          v.clear();
        }
      }
      held = std::move(merged);
      flat.clear();
      for (auto& r : held) flat.push_back(r.get());
      std::sort(flat.begin(), flat.end(), byId);
      flat.erase(std::unique(flat.begin(), flat.end()), flat.end());
    }
  }
  if (flat.empty()) return nothing();
  if (flat.size() == 1) return Ref(flat[0]);
  auto n = node(Node::Alt);
  n->kids = std::move(flat);
  return intern(std::move(n));
}

Ref mkAlt(const std::vector<Ref>& l) {
  return mkAltDepth(l, 0);
}

Ref mkRep(const Ref& p, int min, int max) {
  if (isNothing(p)) return min == 0 ? eps() : nothing();
  if (p == eps()) return eps();
  if (max == 0) return eps();
  if (min == 0 && max == 1) return mkAlt({eps(), p});
  if (min == 1 && max == 1) return p;
  auto n = node(Node::Rep);
  n->head = p.get();
  n->min = min;
  n->max = max;
  return intern(std::move(n));
}

// ctx: (atBol * 2 + next byte is a newline), as in Node::nullMask.
Ref deriv(Node* n, int c, int ctx) {
  if (!n->anchors) ctx = 0;
  DerivKey key{n, static_cast<std::uint16_t>(c), static_cast<std::uint8_t>(ctx)};
  auto& e = engine();
  auto it = e.deriv.find(key);
  if (it != e.deriv.end()) return it->second.second;
  chargeWork(1);
  Ref r;
  switch (n->kind) {
    case Node::Set:
      r = n->cs.test(c) ? eps() : nothing();
      break;
    case Node::Eps:
    case Node::Bol:
    case Node::Eol:
      r = nothing();
      break;
    case Node::Alt: {
      std::vector<Ref> ds;
      ds.reserve(n->kids.size());
      for (Node* k : n->kids) ds.push_back(deriv(k, c, ctx));
      r = mkAlt(ds);
      break;
    }
    case Node::Seq: {
      // Along the sequence while the elements passed over can be empty.
      std::vector<Ref> parts;
      Node* x = n;
      while (x && x->kind == Node::Seq) {
        parts.push_back(mkSeq(deriv(x->head, c, ctx), Ref(x->tail)));
        x = x->head->nullable(ctx) ? x->tail : nullptr;
      }
      if (x) parts.push_back(deriv(x, c, ctx));
      r = mkAlt(parts);
      break;
    }
    case Node::Rep: {
      int max = n->max < 0 ? -1 : n->max - 1;
      // Iterations that match the empty text here may come before the one
      // that takes the byte, so when the body can be empty in this context
      // the rest owes no minimum: (^|a){2} matches "a". The body may not be
      // empty again later, after the byte, which is why the minimum cannot
      // simply be counted down.
      int min = n->head->nullable(ctx) ? 0 : std::max(n->min - 1, 0);
      r = mkSeq(deriv(n->head, c, ctx), mkRep(Ref(n->head), min, max));
      break;
    }
  }
  e.deriv.emplace(key, std::make_pair(Ref(n), r));
  return r;
}

}  // namespace

// --------------------------------------------------------------- automaton

// A state: its term and context. The transitions of all states live in one
// table of state numbers, row by row, so that a match reads one entry per
// byte.
struct State {
  Ref term;
  bool atBol;
};

struct StateKey {
  Node* n;
  bool atBol;
  bool operator==(const StateKey&) const = default;
};
struct StateKeyHash {
  std::size_t operator()(const StateKey& k) const {
    return std::hash<const void*>()(k.n) * 2 + k.atBol;
  }
};

struct Automaton {
  static constexpr std::int32_t kUnknown = -1;
  std::array<std::uint8_t, 256> colour{};
  int ncolours = 1;
  int nlColour = 0;
  Ref start;
  std::int32_t initial = 0;
  std::int32_t dead = -2;  // the state of the term that matches nothing, once built
  std::vector<State> states;
  std::vector<std::uint8_t> accepting;
  std::vector<std::int32_t> next;  // states.size() rows of ncolours
  std::unordered_map<StateKey, std::int32_t, StateKeyHash> ids{97};
  std::size_t weight = 0;  // of the states' terms, their subterms not counted
  // What the pattern's own term weighs (Engine::patternWeight).
  std::size_t ownWeight = 0;

  Automaton() = default;
  Automaton(const Automaton&) = delete;
  Automaton& operator=(const Automaton&) = delete;
  ~Automaton() { engine().patternWeight -= ownWeight; }

  std::int32_t find(const Ref& term, bool atBol) {
    if (!term->anchors) atBol = false;
    StateKey k{term.get(), atBol};
    auto it = ids.find(k);
    if (it != ids.end()) return it->second;
    auto id = static_cast<std::int32_t>(states.size());
    states.push_back({term, atBol});
    weight += weightOf(term.get());
    accepting.push_back(term->nullable(atBol * 2 + 1));
    next.resize(next.size() + static_cast<std::size_t>(ncolours), kUnknown);
    if (isNothing(term)) dead = id;
    ids.emplace(k, id);
    return id;
  }

  void restart() {
    ids.clear();
    ids.reserve(97);
    states.clear();
    accepting.clear();
    next.clear();
    weight = 0;
    dead = -2;
    initial = find(start, true);
  }

  std::int32_t step(std::int32_t s, int c) {
    bool nl = c == nlColour;
    Ref term = states[static_cast<std::size_t>(s)].term;
    bool atBol = states[static_cast<std::size_t>(s)].atBol;
    Ref d = deriv(term.get(), c, atBol * 2 + nl);
    std::int32_t n = find(d, nl);
    next[static_cast<std::size_t>(s) * static_cast<std::size_t>(ncolours) +
         static_cast<std::size_t>(c)] = n;
    return n;
  }
};

namespace {

void markBoundaries(const Def& d, std::bitset<257>& marks) {
  switch (d.kind) {
    case Def::Set:
      for (auto [lo, hi] : d.set.intervals()) {
        marks.set(lo);
        marks.set(hi + 1);
      }
      break;
    case Def::Bol:
    case Def::Eol:
      marks.set(10);
      marks.set(11);
      break;
    default:
      for (auto& i : d.items) markBoundaries(*i, marks);
  }
}

// What the terms a term is made of weigh, each counted once.
std::size_t reachableWeight(Node* root) {
  std::unordered_set<const Node*> seen;
  std::vector<const Node*> todo{root};
  std::size_t w = 0;
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (n == nullptr || !seen.insert(n).second) continue;
    w += weightOf(n);
    todo.push_back(n->head);
    todo.push_back(n->tail);
    todo.insert(todo.end(), n->kids.begin(), n->kids.end());
  }
  return w;
}

// A definition's term over the automaton's colours. A definition that
// several patterns share is translated once.
struct Translator {
  const Automaton& a;
  std::unordered_map<const Def*, Ref> shared{};

  Ref operator()(const DefP& p) {
    if (p.use_count() <= 1) return of(*p);
    auto it = shared.find(p.get());
    if (it != shared.end()) return it->second;
    Ref r = of(*p);
    shared.emplace(p.get(), r);
    return r;
  }
  Ref of(const Def& d);
};

Ref Translator::of(const Def& d) {
  auto& translate = *this;
  switch (d.kind) {
    case Def::Set: {
      Colours cs;
      ByteSet b = d.bytes();
      for (auto [lo, hi] : b.intervals())
        for (int x = lo; x <= hi; ++x) cs.set(a.colour[x]);
      return mkSet(cs);
    }
    case Def::Seq: {
      Ref r = eps();
      for (auto it = d.items.rbegin(); it != d.items.rend(); ++it) r = mkSeq(translate(*it), r);
      return r;
    }
    case Def::Alt: {
      // A long alternation is merged a slice at a time, and the slices
      // then together: only one slice's members are ever held unmerged.
      constexpr std::size_t kSlice = 4096;
      std::vector<Ref> slices, l;
      l.reserve(std::min(d.items.size(), kSlice));
      for (auto& i : d.items) {
        l.push_back(translate(i));
        if (l.size() == kSlice) {
          slices.push_back(mkAlt(l));
          l.clear();
        }
      }
      if (slices.empty()) return mkAlt(l);
      slices.push_back(mkAlt(l));
      return mkAlt(slices);
    }
    case Def::Rep:
      return mkRep(translate(d.items[0]), d.min, d.max);
    case Def::Bol:
      return intern(node(Node::Bol));
    case Def::Eol:
      return intern(node(Node::Eol));
  }
  PV_ASSERT(false);
  return nothing();
}

}  // namespace

// ------------------------------------------------------------------ values

t::t(std::shared_ptr<const Def> d)
    : def_(std::move(d)), cache_(std::make_shared<std::unique_ptr<Automaton>>()) {}

std::size_t t::stateCount() const {
  return *cache_ ? (*cache_)->states.size() : 0;
}

void force(const t& r) {
  if (*r.cache_) return;
  engine().work = 0;
  auto a = std::make_unique<Automaton>();
  std::bitset<257> marks;
  markBoundaries(*r.def_, marks);
  int c = 0;
  a->colour[0] = 0;
  for (int b = 1; b < 256; ++b) {
    if (marks.test(b)) ++c;
    a->colour[b] = static_cast<std::uint8_t>(c);
  }
  a->ncolours = c + 1;
  a->nlColour = a->colour[10];
  auto& e = engine();
  {
    struct Translating {
      Engine& e;
      explicit Translating(Engine& en) : e(en) { e.translating = true; }
      ~Translating() { e.translating = false; }
    } during(e);
    a->start = Translator{*a}(r.def_);
  }
  a->ownWeight = reachableWeight(a->start.get());
  e.patternWeight += a->ownWeight;
  a->restart();
  *r.cache_ = std::move(a);
}

bool match_str(const t& r, std::string_view s) {
  force(r);
  Automaton& a = **r.cache_;
  // Safe point: no state or term is held outside the tables here.
  auto& e = engine();
  e.work = 0;
  bool crowded = e.weight > e.termBudget() / 2;
  if (e.deriv.size() > e.limits.memoEntries || crowded) {
    e.deriv.clear();
    ++e.memoFlushes;
  }
  if (a.states.size() > e.limits.states || a.weight > e.termBudget() / 4 || crowded) {
    a.restart();
    ++e.automatonResets;
  }
  std::int32_t st = a.initial;
  const auto nc = static_cast<std::size_t>(a.ncolours);
  for (unsigned char b : s) {
    int c = a.colour[b];
    std::int32_t n = a.next[static_cast<std::size_t>(st) * nc + static_cast<std::size_t>(c)];
    if (n == Automaton::kUnknown) n = a.step(st, c);
    if (n == a.dead) return false;
    st = n;
  }
  return a.accepting[static_cast<std::size_t>(st)];
}

bool match_string(const t& r, std::string_view s) {
  force(r);
  return match_str(r, s);
}

const Limits& limits() {
  return engine().limits;
}
void setLimitsForTesting(const Limits& l) {
  engine().limits = l;
}

Stats stats() {
  auto& e = engine();
  return {e.weight, e.deriv.size(), e.memoFlushes, e.automatonResets};
}

// ------------------------------------------------------------- combinators

t alt(const std::vector<t>& l) {
  std::vector<DefP> v;
  for (auto& x : l) v.push_back(x.defPtr());
  return t(dAlt(std::move(v)));
}

t seq(const std::vector<t>& l) {
  std::vector<DefP> v;
  for (auto& x : l) v.push_back(x.defPtr());
  return t(dSeq(std::move(v)));
}

t empty() {
  return t(dNothing());
}
t set(const ByteSet& s) {
  return t(dSet(s));
}
t str(std::string_view s) {
  std::vector<DefP> v;
  for (unsigned char c : s) v.push_back(dByte(c));
  return t(dSeq(std::move(v)));
}
t rep(const t& p, int min, std::optional<int> max) {
  PV_ASSERT(min >= 0 && (!max || *max >= min));
  return t(dRep(p.defPtr(), min, max ? *max : -1));
}
t bol() {
  return t(dAnchor(Def::Bol));
}
t eol() {
  return t(dAnchor(Def::Eol));
}

namespace {

const ByteSet& upperLatin1() {
  static const ByteSet u = ByteSet::range(0x41, 0x5A)
                               .unite(ByteSet::range(0xC0, 0xD6))
                               .unite(ByteSet::range(0xD8, 0xDE));
  return u;
}

ByteSet foldCase(const ByteSet& s) {
  const ByteSet& u = upperLatin1();
  ByteSet l = u.shift(32);
  return s.unite(s.intersect(u).shift(32)).unite(s.intersect(l).shift(-32));
}

// What the patterns share stays shared in their folded form.
DefP caseInsensitive(const DefP& d, std::unordered_map<const Def*, DefP>& done) {
  if (d.use_count() > 1) {
    auto it = done.find(d.get());
    if (it != done.end()) return it->second;
  }
  DefP r;
  switch (d->kind) {
    case Def::Set:
      r = dSet(foldCase(d->set), d->negated);
      break;
    case Def::Bol:
    case Def::Eol:
      return d;
    default: {
      Def n = *d;
      for (auto& i : n.items) i = caseInsensitive(i, done);
      r = withDepth(std::move(n));
    }
  }
  if (d.use_count() > 1) done.emplace(d.get(), r);
  return r;
}

}  // namespace

t case_insensitive(const t& r) {
  std::unordered_map<const Def*, DefP> done;
  return t(caseInsensitive(r.defPtr(), done));
}

// ----------------------------------------------------------------- parsers

namespace {

std::string shown(std::string_view s) {
  if (s.size() <= 80) return std::string(s);
  return std::string(s.substr(0, 80)) + "...";
}

[[noreturn]] void nestsTooDeep(std::string_view whole) {
  throw Util::Fatal(Pprintf::sprintf("Pattern %s nests more than %d levels deep", shown(whole),
                                     kMaxParseNesting));
}

// A bracket's bytes: the members, and whether the bracket is negated.
struct Bracket {
  ByteSet set;
  bool negated;
  bool contains(int b) const { return set.contains(b) != negated; }
  // The bracket without the given bytes.
  Bracket without(const ByteSet& x) const {
    return negated ? Bracket{set.unite(x), true} : Bracket{set.minus(x), false};
  }
  DefP def() const { return dSet(set, negated); }
};

struct Scanner {
  std::string_view s;
  std::size_t i = 0;
  bool atEnd() const { return i >= s.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s[i]); }
  bool peekIs(char c) const { return i < s.size() && s[i] == c; }

  // After the "[" (and the negation mark). With escapes, '\' takes the next
  // byte literally, as in globs.
  ByteSet bracketItems(bool escapes) {
    ByteSet set;
    bool first = true;
    for (;;) {
      if (atEnd()) throw Parse_error();
      if (peek() == ']' && !first) {
        ++i;
        return set;
      }
      int lo = bracketByte(escapes);
      first = false;
      if (i + 1 < s.size() && s[i] == '-' && s[i + 1] != ']') {
        ++i;
        int hi = bracketByte(escapes);
        set = set.unite(ByteSet::range(lo, hi));
      } else {
        set = set.unite(ByteSet::byte(lo));
      }
    }
  }

  int bracketByte(bool escapes) {
    if (atEnd()) throw Parse_error();
    unsigned char c = peek();
    if (escapes && c == '\\') {
      if (i + 1 >= s.size()) throw Parse_error();
      i += 2;
      return static_cast<unsigned char>(s[i - 1]);
    }
    if (c == '[' && i + 1 < s.size()) {
      char d = s[i + 1];
      if (d == '=' || d == ':') throw Not_supported();
      if (d == '.') {
        if (i + 2 >= s.size()) throw Parse_error();
        unsigned char b = static_cast<unsigned char>(s[i + 2]);
        if (i + 3 >= s.size() || s[i + 3] != '.') throw Not_supported();
        if (i + 4 >= s.size() || s[i + 4] != ']') throw Parse_error();
        i += 5;
        return b;
      }
    }
    ++i;
    return c;
  }
};

// Recursive descent; the nesting of groups is bounded so that the recursion
// is.
struct RxParser : Scanner {
  int nesting = 0;

  DefP expression() {
    std::vector<DefP> branches{branch()};
    while (peekIs('|')) {
      ++i;
      branches.push_back(branch());
    }
    return dAlt(std::move(branches));
  }

  DefP branch() {
    std::vector<DefP> pieces;
    while (!atEnd() && peek() != '|' && peek() != ')') pieces.push_back(piece());
    return dSeq(std::move(pieces));
  }

  int number() {
    long long v = 0;
    while (!atEnd() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + (peek() - '0');
      if (v > INT_MAX) throw Parse_error();
      ++i;
    }
    return static_cast<int>(v);
  }

  DefP piece() {
    DefP a = atom();
    if (atEnd()) return a;
    int min, max;
    switch (peek()) {
      case '*':
        min = 0, max = -1, ++i;
        break;
      case '+':
        min = 1, max = -1, ++i;
        break;
      case '?':
        min = 0, max = 1, ++i;
        break;
      case '{': {
        if (i + 1 >= s.size() || s[i + 1] < '0' || s[i + 1] > '9') return a;
        ++i;
        min = number();
        if (peekIs('}')) {
          max = min;
        } else if (peekIs(',')) {
          ++i;
          if (!atEnd() && peek() >= '0' && peek() <= '9') {
            max = number();
            if (max < min) throw Parse_error();
          } else {
            max = -1;
          }
          if (!peekIs('}')) throw Parse_error();
        } else {
          throw Parse_error();
        }
        ++i;
        break;
      }
      default:
        return a;
    }
    if (!atEnd() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{'))
      throw Parse_error();
    return dRep(std::move(a), min, max);
  }

  DefP atom() {
    unsigned char c = peek();
    switch (c) {
      case '.':
        ++i;
        return dSet(ByteSet(), true);
      case '(': {
        if (++nesting > kMaxParseNesting) nestsTooDeep(s);
        ++i;
        DefP e = expression();
        if (!peekIs(')')) throw Parse_error();
        ++i;
        --nesting;
        return e;
      }
      case '^':
        ++i;
        return dAnchor(Def::Bol);
      case '$':
        ++i;
        return dAnchor(Def::Eol);
      case '[': {
        ++i;
        bool negated = peekIs('^');
        if (negated) ++i;
        ByteSet set = bracketItems(false);
        return dSet(std::move(set), negated);
      }
      case '\\': {
        if (i + 1 >= s.size()) throw Parse_error();
        char d = s[i + 1];
        static constexpr std::string_view escapable = "$()*+.?[\\^{|";
        if (escapable.find(d) == std::string_view::npos) throw Parse_error();
        i += 2;
        return dByte(static_cast<unsigned char>(d));
      }
      case '*':
      case '+':
      case '?':
      case '{':
        throw Parse_error();
      default:
        ++i;
        return dByte(c);
    }
  }
};

struct GlobParser : Scanner {
  bool leadingDot;
  enum Pos { Start, Stars, Inside } pos;
  std::vector<DefP> pieces;

  static const ByteSet& slash() {
    static const ByteSet s = ByteSet::byte('/');
    return s;
  }
  static const ByteSet& dotSlash() {
    static const ByteSet s = ByteSet::byte('.').unite(ByteSet::byte('/'));
    return s;
  }
  // Shared by every glob, as dByte's bytes are.
  static const DefP& notSlash() {
    static const DefP d = dSet(slash(), true);
    return d;
  }
  static const DefP& star() {
    static const DefP d = dRep(notSlash(), 0, -1);
    return d;
  }
  // A byte that may start a component, then the rest of it.
  static const DefP& mid() {
    static const DefP d = dSeq({dSet(dotSlash(), true), star()});
    return d;
  }
  static const DefP& optMid() {
    static const DefP d = dAlt({dEps(), mid()});
    return d;
  }
  // What a byte after a run of stars at the start of a component stands for.
  static DefP afterStars(unsigned char c) {
    static std::array<DefP, 256> defs;
    DefP& d = defs[c];
    if (!d) d = c == '.' ? dSeq({mid(), dByte('.')}) : dSeq({optMid(), dByte(c)});
    return d;
  }
  Pos componentStart() const { return leadingDot ? Start : Inside; }

  void literal(unsigned char c) {
    if (pos == Stars) {
      pieces.push_back(afterStars(c));
    } else {
      pieces.push_back(dByte(c));
    }
    pos = c == '/' ? componentStart() : Inside;
  }

  DefP parse() {
    pos = componentStart();
    while (!atEnd()) {
      unsigned char c = peek();
      if (c == '*') {
        ++i;
        if (pos == Inside) {
          pieces.push_back(star());
        } else {
          pos = Stars;
        }
      } else if (c == '?') {
        ++i;
        if (pos == Start) {
          pieces.push_back(dSet(dotSlash(), true));
        } else if (pos == Stars) {
          pieces.push_back(dSeq({dSet(dotSlash(), true), star()}));
        } else {
          pieces.push_back(notSlash());
        }
        pos = Inside;
      } else if (c == '[') {
        ++i;
        bool negated = peekIs('!') || peekIs('^');
        if (negated) ++i;
        Bracket b{bracketItems(true), negated};
        if (pos == Start) {
          pieces.push_back(b.without(dotSlash()).def());
        } else if (pos == Stars) {
          DefP first = dSeq({optMid(), b.without(dotSlash()).def()});
          pieces.push_back(b.contains('.') ? dAlt({first, dSeq({mid(), dByte('.')})}) : first);
        } else {
          pieces.push_back(b.without(slash()).def());
        }
        pos = Inside;
      } else if (c == '\\') {
        if (i + 1 >= s.size()) throw Parse_error();
        i += 2;
        literal(static_cast<unsigned char>(s[i - 1]));
      } else {
        ++i;
        literal(c);
      }
    }
    if (pos == Stars) pieces.push_back(optMid());
    return dSeq(std::move(pieces));
  }
};

// {a,b} expansion, scanned once; the escapes stay for the glob parser.
struct BraceExpander : Scanner {
  int nesting = 0;
  std::size_t bytes = 0;

  void check(std::size_t count) const {
    if (count > kMaxGlobExpansions || bytes > 64 * kMaxGlobExpansions * 16)
      throw Util::Fatal(Pprintf::sprintf("Pattern %s expands to more than %d globs", shown(s),
                                         kMaxGlobExpansions));
  }

  void append(std::vector<std::string>& r, std::string_view piece) {
    for (auto& x : r) x.append(piece);
    bytes += piece.size() * r.size();
    check(r.size());
  }

  // Up to the end of the text, or inside a group up to its "," or "}".
  std::vector<std::string> sequence(bool inGroup) {
    std::vector<std::string> r{""};
    for (;;) {
      if (atEnd()) {
        if (inGroup) throw Parse_error();
        return r;
      }
      char c = s[i];
      if (c == '\\') {
        append(r, s.substr(i, 2));
        i += 2;
      } else if (c == '{') {
        if (++nesting > kMaxParseNesting) nestsTooDeep(s);
        ++i;
        std::vector<std::string> alts;
        for (;;) {
          auto part = sequence(true);
          check(alts.size() + part.size());
          for (auto& p : part) alts.push_back(std::move(p));
          char d = s[i++];
          if (d == '}') break;
        }
        --nesting;
        check(r.size() * alts.size());
        std::vector<std::string> n;
        n.reserve(r.size() * alts.size());
        for (auto& x : r)
          for (auto& y : alts) {
            n.push_back(x + y);
            bytes += n.back().size();
          }
        check(n.size());
        r = std::move(n);
      } else if (inGroup && (c == ',' || c == '}')) {
        return r;
      } else {
        append(r, s.substr(i, 1));
        ++i;
      }
    }
  }
};

}  // namespace

t rx(std::string_view s) {
  RxParser p;
  p.s = s;
  DefP d = p.expression();
  if (!p.atEnd()) throw Parse_error();
  return t(std::move(d));
}

t glob_(bool leadingDot, std::string_view s) {
  GlobParser p;
  p.s = s;
  p.leadingDot = leadingDot;
  return t(p.parse());
}

t globx_(bool leadingDot, std::string_view s) {
  BraceExpander b;
  b.s = s;
  std::vector<std::string> globs = b.sequence(false);
  std::vector<DefP> v;
  v.reserve(globs.size());
  for (auto& g : globs) v.push_back(glob_(leadingDot, g).defPtr());
  return t(dAlt(std::move(v)));
}

void init() {
  engine();
}

}  // namespace Rx
