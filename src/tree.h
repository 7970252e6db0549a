// A tree whose edges carry keys and whose nodes may carry values, with a
// builder that a depth-first walk feeds as it descends and climbs. The walk
// over both update trees collects here the paths changed identically on
// both sides, and hands them out in slices so that long runs mark them
// synchronized in batches instead of all at the end.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "system/failure.h"

namespace Tree {

template <typename K, typename V>
struct t {
  struct Node {
    std::vector<std::pair<K, t>> children;  // in insertion order
    std::optional<V> value;
  };
  // A value without children.
  struct Leaf {
    V value;
  };
  std::variant<Node, Leaf> node;
};

// A level being built: the finished children (newest last) and the value
// of this level, and where it will hang once left.
template <typename K, typename V>
class builder {
 public:
  builder() = default;
  builder(const builder& o)
      : parent_(o.parent_ ? std::make_unique<Parent>(*o.parent_) : nullptr),
        value_(o.value_),
        children_(o.children_) {}
  builder& operator=(const builder& o) {
    if (this != &o) *this = builder(o);
    return *this;
  }
  builder(builder&&) noexcept = default;
  builder& operator=(builder&&) noexcept = default;
  ~builder() = default;

  bool atTop() const { return parent_ == nullptr; }

 private:
  struct Parent;
  template <typename K2, typename V2>
  friend builder<K2, V2> enter(builder<K2, V2> b, K2 key);
  template <typename K2, typename V2>
  friend builder<K2, V2> add(builder<K2, V2> b, V2 v);
  template <typename K2, typename V2>
  friend builder<K2, V2> leave(builder<K2, V2> b);
  template <typename K2, typename V2>
  friend t<K2, V2> finish(builder<K2, V2> b);
  template <typename K2, typename V2>
  friend std::pair<t<K2, V2>, builder<K2, V2>> slice(builder<K2, V2> b);

  // The level as a tree: a Leaf when it has only a value.
  t<K, V> close() && {
    if (children_.empty() && value_) return {typename t<K, V>::Leaf{std::move(*value_)}};
    typename t<K, V>::Node n;
    n.children = std::move(children_);
    n.value = std::move(value_);
    return {std::move(n)};
  }

  std::unique_ptr<Parent> parent_;
  std::optional<V> value_;
  std::vector<std::pair<K, t<K, V>>> children_;  // newest last
};

template <typename K, typename V>
struct builder<K, V>::Parent {
  builder b;
  K key;
};

template <typename K, typename V>
builder<K, V> start() {
  return {};
}

template <typename K, typename V>
builder<K, V> enter(builder<K, V> b, K key) {
  builder<K, V> c;
  c.parent_ = std::make_unique<typename builder<K, V>::Parent>(
      typename builder<K, V>::Parent{std::move(b), std::move(key)});
  return c;
}

// The value of the current level (an earlier one is replaced).
template <typename K, typename V>
builder<K, V> add(builder<K, V> b, V v) {
  b.value_ = std::move(v);
  return b;
}

// Closes the current level and attaches it, unless it holds nothing, after
// the parent's earlier children.
template <typename K, typename V>
builder<K, V> leave(builder<K, V> b) {
  if (b.parent_ == nullptr) throw Failure::InvalidArgument("Tree.leave");
  std::unique_ptr<typename builder<K, V>::Parent> p = std::move(b.parent_);
  builder<K, V> up = std::move(p->b);
  if (b.value_ || !b.children_.empty())
    up.children_.emplace_back(std::move(p->key), std::move(b).close());
  return up;
}

template <typename K, typename V>
t<K, V> finish(builder<K, V> b) {
  if (b.parent_ != nullptr) throw Failure::InvalidArgument("Tree.finish");
  return std::move(b).close();
}

// What was built so far, and a builder at the same depth (the same keys
// above it, nothing added) to go on with.
template <typename K, typename V>
std::pair<t<K, V>, builder<K, V>> slice(builder<K, V> b) {
  std::vector<K> keys;
  while (b.parent_ != nullptr) {
    keys.push_back(b.parent_->key);
    b = leave(std::move(b));
  }
  t<K, V> tree = finish(std::move(b));
  builder<K, V> fresh;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) fresh = enter(std::move(fresh), *it);
  return {std::move(tree), std::move(fresh)};
}

template <typename K, typename V>
bool is_empty(const t<K, V>& tree) {
  const auto* n = std::get_if<typename t<K, V>::Node>(&tree.node);
  return n != nullptr && n->children.empty() && !n->value;
}

template <typename K, typename V, typename FK, typename FV>
auto map(const FK& fk, const FV& fv, const t<K, V>& tree)
    -> t<std::invoke_result_t<FK, const K&>, std::invoke_result_t<FV, const V&>> {
  using R = t<std::invoke_result_t<FK, const K&>, std::invoke_result_t<FV, const V&>>;
  if (const auto* l = std::get_if<typename t<K, V>::Leaf>(&tree.node))
    return {typename R::Leaf{fv(l->value)}};
  const auto& n = std::get<typename t<K, V>::Node>(tree.node);
  typename R::Node r;
  r.children.reserve(n.children.size());
  for (const auto& [k, c] : n.children) r.children.emplace_back(fk(k), map(fk, fv, c));
  if (n.value) r.value = fv(*n.value);
  return {std::move(r)};
}

// action(path, value) for every value; a node's own value before its
// children, children in order. The path of a child is combine(path, key).
// Over a tree that is not const, the action gets each value as one it may
// take.
template <typename Tree, typename P, typename C, typename A>
void iteri(Tree& tree, const P& path, const C& combine, const A& action) {
  using T = std::remove_const_t<Tree>;
  if (auto* l = std::get_if<typename T::Leaf>(&tree.node)) {
    action(path, l->value);
    return;
  }
  auto& n = std::get<typename T::Node>(tree.node);
  if (n.value) action(path, *n.value);
  for (auto& [k, c] : n.children) iteri(c, combine(path, k), combine, action);
}

// The number of values.
template <typename K, typename V>
std::size_t size(const t<K, V>& tree) {
  if (std::holds_alternative<typename t<K, V>::Leaf>(tree.node)) return 1;
  const auto& n = std::get<typename t<K, V>::Node>(tree.node);
  std::size_t s = n.value ? 1 : 0;
  for (const auto& c : n.children) s += size(c.second);
  return s;
}

// The (path, value) pairs in the order of iteri, in front of acc.
template <typename K, typename V, typename P, typename C>
std::vector<std::pair<P, V>> flatten(const t<K, V>& tree, const P& path, const C& combine,
                                     std::vector<std::pair<P, V>> acc) {
  std::vector<std::pair<P, V>> r;
  iteri(tree, path, combine, [&](const P& p, const V& v) { r.emplace_back(p, v); });
  r.insert(r.end(), std::make_move_iterator(acc.begin()), std::make_move_iterator(acc.end()));
  return r;
}

// The same from a tree the caller gives up: its values move out, where a
// copy of each would double what a large tree holds.
template <typename K, typename V, typename P, typename C>
std::vector<std::pair<P, V>> flatten(t<K, V>&& tree, const P& path, const C& combine,
                                     std::vector<std::pair<P, V>> acc) {
  std::vector<std::pair<P, V>> r;
  iteri(tree, path, combine, [&](const P& p, V& v) { r.emplace_back(p, std::move(v)); });
  r.insert(r.end(), std::make_move_iterator(acc.begin()), std::make_move_iterator(acc.end()));
  return r;
}

void init();

}  // namespace Tree
