// A balanced, immutable ordered map over a key type with a total order.
// Keys that compare equal are one key, but the map keeps the form of the key
// it was given (or that mapii installed); archives rely on finding that form.
//
// The tree shape is part of the stored format (archives hold maps as their
// trees), so a map read from a file keeps the shape it was written with;
// validate() checks the order of such a map.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "pbase/marshal.h"
#include "system/failure.h"

namespace MyMap {

// A comparison giving a negative number, 0 or a positive number.
template <typename K>
struct DefaultCompare {
  int operator()(const K& a, const K& b) const { return a < b ? -1 : b < a ? 1 : 0; }
};

struct Ok {
  bool operator==(const Ok&) const = default;
};
template <typename K>
struct Duplicate {
  K key;
  bool operator==(const Duplicate&) const = default;
};
template <typename K>
struct Invalid {
  K smaller, larger;  // the pair found out of order: smaller should have been below larger
  bool operator==(const Invalid&) const = default;
};
template <typename K>
using validateResult = std::variant<Ok, Duplicate<K>, Invalid<K>>;

template <typename K, typename V, typename Cmp = DefaultCompare<K>>
class Map {
 public:
  struct Node {
    std::shared_ptr<const Node> l;
    K k;
    V v;
    std::shared_ptr<const Node> r;
    int h;
  };
  using Ptr = std::shared_ptr<const Node>;

  Map() = default;
  static Map empty() { return Map(); }
  bool is_empty() const { return t_ == nullptr; }

  Map add(const K& k, V v) const { return Map(add(k, std::move(v), t_)); }
  const V& find(const K& k) const { return findNode(k).v; }
  std::pair<const K&, const V&> findi(const K& k) const {
    const Node& n = findNode(k);
    return {n.k, n.v};
  }
  Map remove(const K& k) const { return Map(remove(k, t_)); }
  bool mem(const K& k) const { return lookup(k) != nullptr; }

  template <typename F>
  void iter(F&& f) const {
    for (Walk w(t_); const Node* n = w.next();) f(n->k, n->v);
  }
  template <typename A, typename F>
  A fold(F&& f, A a) const {
    for (Walk w(t_); const Node* n = w.next();) a = f(n->k, n->v, std::move(a));
    return a;
  }
  // Same keys and shape, values f(value).
  template <typename F>
  auto map(F&& f) const {
    return mapWith([&](const K& k, const V& v) { return std::pair<K, decltype(f(v))>(k, f(v)); });
  }
  template <typename F>
  auto mapi(F&& f) const {
    return mapWith(
        [&](const K& k, const V& v) { return std::pair<K, decltype(f(k, v))>(k, f(k, v)); });
  }
  // f returns a new (key, value) for each binding, in increasing key order;
  // the new key must compare equal to the old one and replaces its form.
  template <typename F>
  auto mapii(F&& f) const {
    return mapWith([&](const K& k, const V& v) {
      auto kv = f(k, v);
      if (Cmp()(kv.first, k) != 0) throw Failure::InvalidArgument("Map.mapii");
      return kv;
    });
  }

  // Lexicographic over the bindings in key order; a prefix sorts first.
  template <typename C>
  int compare(C&& cmp, const Map& o) const {
    Walk a(t_), b(o.t_);
    for (;;) {
      const Node* x = a.next();
      const Node* y = b.next();
      if (!x) return y ? -1 : 0;
      if (!y) return 1;
      if (int c = Cmp()(x->k, y->k)) return c;
      if (int c = cmp(x->v, y->v)) return c;
    }
  }
  template <typename E>
  bool equal(E&& eq, const Map& o) const {
    Walk a(t_), b(o.t_);
    for (;;) {
      const Node* x = a.next();
      const Node* y = b.next();
      if (!x || !y) return !x && !y;
      if (Cmp()(x->k, y->k) != 0 || !eq(x->v, y->v)) return false;
    }
  }

  validateResult<K> validate() const { return validate(t_, nullptr, nullptr); }

  // The tree itself, for the codec and for tests that build bad trees.
  const Ptr& tree() const { return t_; }
  static Map ofTree(Ptr t) { return Map(std::move(t)); }
  static int height(const Ptr& t) { return t ? t->h : 0; }
  static Ptr makeNode(Ptr l, K k, V v, Ptr r, int h) {
    return std::make_shared<const Node>(
        Node{std::move(l), std::move(k), std::move(v), std::move(r), h});
  }
  static Ptr create(Ptr l, K k, V v, Ptr r) {
    int h = std::max(height(l), height(r)) + 1;
    return makeNode(std::move(l), std::move(k), std::move(v), std::move(r), h);
  }

 private:
  explicit Map(Ptr t) : t_(std::move(t)) {}
  template <typename K2, typename V2, typename C2>
  friend class Map;

  // In-order walk with an explicit stack (as deep as the tree).
  class Walk {
   public:
    explicit Walk(const Ptr& t) { descend(t.get()); }
    const Node* next() {
      if (stack_.empty()) return nullptr;
      const Node* n = stack_.back();
      stack_.pop_back();
      descend(n->r.get());
      return n;
    }

   private:
    void descend(const Node* n) {
      for (; n; n = n->l.get()) stack_.push_back(n);
    }
    std::vector<const Node*> stack_;
  };

  const Node* lookup(const K& k) const {
    for (const Node* n = t_.get(); n;) {
      int c = Cmp()(k, n->k);
      if (c == 0) return n;
      n = c < 0 ? n->l.get() : n->r.get();
    }
    return nullptr;
  }
  const Node& findNode(const K& k) const {
    const Node* n = lookup(k);
    if (!n) throw Failure::NotFound();
    return *n;
  }

  static Ptr bal(Ptr l, const K& k, const V& v, Ptr r) {
    int hl = height(l), hr = height(r);
    if (hl > hr + 2) {
      if (!l) throw Failure::InvalidArgument("Map.bal");
      if (height(l->l) >= height(l->r)) return create(l->l, l->k, l->v, create(l->r, k, v, r));
      if (!l->r) throw Failure::InvalidArgument("Map.bal");
      const Node& lr = *l->r;
      return create(create(l->l, l->k, l->v, lr.l), lr.k, lr.v, create(lr.r, k, v, r));
    }
    if (hr > hl + 2) {
      if (!r) throw Failure::InvalidArgument("Map.bal");
      if (height(r->r) >= height(r->l)) return create(create(l, k, v, r->l), r->k, r->v, r->r);
      if (!r->l) throw Failure::InvalidArgument("Map.bal");
      const Node& rl = *r->l;
      return create(create(l, k, v, rl.l), rl.k, rl.v, create(rl.r, r->k, r->v, r->r));
    }
    return makeNode(std::move(l), k, v, std::move(r), std::max(hl, hr) + 1);
  }

  // Recursion here follows one root-to-leaf path: logarithmic depth.
  static Ptr add(const K& k, V v, const Ptr& t) {
    if (!t) return makeNode(nullptr, k, std::move(v), nullptr, 1);
    int c = Cmp()(k, t->k);
    if (c == 0) return makeNode(t->l, k, std::move(v), t->r, t->h);
    if (c < 0) return bal(add(k, std::move(v), t->l), t->k, t->v, t->r);
    return bal(t->l, t->k, t->v, add(k, std::move(v), t->r));
  }
  static const Node& minBinding(const Ptr& t) {
    const Node* n = t.get();
    while (n->l) n = n->l.get();
    return *n;
  }
  static Ptr removeMinElt(const Ptr& t) {
    if (!t) throw Failure::InvalidArgument("Map.remove_min_elt");
    if (!t->l) return t->r;
    return bal(removeMinElt(t->l), t->k, t->v, t->r);
  }
  static Ptr merge(const Ptr& a, const Ptr& b) {
    if (!a) return b;
    if (!b) return a;
    const Node& m = minBinding(b);
    return bal(a, m.k, m.v, removeMinElt(b));
  }
  static Ptr remove(const K& k, const Ptr& t) {
    if (!t) return t;
    int c = Cmp()(k, t->k);
    if (c == 0) return merge(t->l, t->r);
    if (c < 0) return bal(remove(k, t->l), t->k, t->v, t->r);
    return bal(t->l, t->k, t->v, remove(k, t->r));
  }

  template <typename F>
  auto mapWith(F&& f) const {
    using KV = decltype(f(std::declval<const K&>(), std::declval<const V&>()));
    using M = Map<K, typename KV::second_type, Cmp>;
    return M(mapTree<M>(f, t_));
  }
  // Keeps the shape; visits bindings in increasing key order.
  template <typename M, typename F>
  static typename M::Ptr mapTree(F& f, const Ptr& t) {
    if (!t) return nullptr;
    auto l = mapTree<M>(f, t->l);
    auto kv = f(t->k, t->v);
    auto r = mapTree<M>(f, t->r);
    return M::makeNode(std::move(l), std::move(kv.first), std::move(kv.second), std::move(r), t->h);
  }

  // k1 must compare below k2.
  static validateResult<K> below(const K& k1, const K& k2) {
    int c = Cmp()(k1, k2);
    if (c < 0) return Ok{};
    if (c == 0) return Duplicate<K>{k1};
    return Invalid<K>{k1, k2};
  }
  // A fault found on the left wins when it is an order fault; otherwise a
  // fault on the right wins over a duplicate on the left.
  static validateResult<K> combine(validateResult<K> left, validateResult<K> right) {
    if (std::holds_alternative<Invalid<K>>(left)) return left;
    if (!std::holds_alternative<Ok>(right)) return right;
    return left;
  }
  static validateResult<K> validate(const Ptr& t, const K* lo, const K* hi) {
    if (!t) return Ok{};
    validateResult<K> self = combine(lo ? below(*lo, t->k) : Ok{}, hi ? below(t->k, *hi) : Ok{});
    validateResult<K> l = validate(t->l, lo, &t->k);
    validateResult<K> r = validate(t->r, &t->k, hi);
    return combine(combine(std::move(self), std::move(l)), std::move(r));
  }

  Ptr t_;
};

void init();

}  // namespace MyMap

// A map travels as its tree: the empty tree is 0, a node the block
// (left, key, value, right, height). A stored tree must carry its true
// heights and be balanced, which also bounds the depth of every later walk.
template <typename K, typename V, typename C>
struct Marshal::Codec<MyMap::Map<K, V, C>> {
  using M = MyMap::Map<K, V, C>;
  static void write(Writer& w, const M& m) { writeTree(w, m.tree()); }
  static void writeTree(Writer& w, const typename M::Ptr& t) {
    if (!t) {
      w.writeInt(0);
      return;
    }
    w.writeBlock(0, 5);
    writeTree(w, t->l);
    w.write(t->k);
    w.write(t->v);
    writeTree(w, t->r);
    w.writeInt(t->h);
  }
  static void read(Reader& r, M& m) {
    if (r.peekKind() == Reader::Kind::Int) {
      if (r.readInt() != 0) Reader::illFormed();
      m = M();
      return;
    }
    r.expectBlock(0, 5);
    M l, rt;
    K k{};
    V v{};
    std::int64_t h;
    r.read(l);
    r.read(k);
    r.read(v);
    r.read(rt);
    r.read(h);
    int hl = M::height(l.tree()), hr = M::height(rt.tree());
    if (h != std::max(hl, hr) + 1 || std::abs(hl - hr) > 2) Reader::illFormed();
    m = M::ofTree(
        M::makeNode(l.tree(), std::move(k), std::move(v), rt.tree(), static_cast<int>(h)));
  }
};
