// Persistent priority queues: binomial heaps over an ordered element type.
// A queue value never changes; every operation returns a new queue sharing
// what it can with the old one.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "system/failure.h"

namespace Pqueue {

// Ord is a callable (a, b) -> int: negative, zero or positive.
template <typename T, typename Ord>
struct Make {
  struct Tree;
  struct Cell;
  using List = std::shared_ptr<const Cell>;
  struct Tree {
    T root;
    int rank;
    List children;  // the child of highest rank first
  };
  using TreePtr = std::shared_ptr<const Tree>;
  struct Cell {
    TreePtr head;
    List tail;
  };

  class t {
   public:
    t() = default;
    explicit t(List l) : l_(std::move(l)) {}
    const List& trees() const { return l_; }

   private:
    List l_;
  };

  static t empty() { return t(); }
  static bool is_empty(const t& q) { return q.trees() == nullptr; }
  static t add(const T& x, const t& q) {
    return t(insert(std::make_shared<const Tree>(Tree{x, 0, nullptr}), q.trees()));
  }
  static t union_(const t& a, const t& b) { return t(unite(a.trees(), b.trees())); }
  static const T& find_min(const t& q) {
    if (is_empty(q)) throw Failure::NotFound();
    return minTree(q.trees())->root;
  }
  static t remove_min(const t& q) {
    if (is_empty(q)) throw Failure::NotFound();
    TreePtr m = minTree(q.trees());
    // The remaining trees, in order.
    std::vector<TreePtr> rest;
    for (List l = q.trees(); l; l = l->tail)
      if (l->head != m) rest.push_back(l->head);
    List remaining;
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) remaining = cons(*it, remaining);
    List reversed;
    for (List c = m->children; c; c = c->tail) reversed = cons(c->head, reversed);
    return t(unite(reversed, remaining));
  }

 private:
  static List cons(TreePtr h, List tl) {
    return std::make_shared<const Cell>(Cell{std::move(h), std::move(tl)});
  }
  static int cmp(const T& a, const T& b) { return Ord()(a, b); }
  // Ties keep the first tree on top.
  static TreePtr link(const TreePtr& a, const TreePtr& b) {
    if (cmp(a->root, b->root) <= 0)
      return std::make_shared<const Tree>(Tree{a->root, a->rank + 1, cons(b, a->children)});
    return std::make_shared<const Tree>(Tree{b->root, b->rank + 1, cons(a, b->children)});
  }
  static List insert(TreePtr tr, const List& l) {
    // At most one tree per rank: the carry travels at most log n places.
    List cur = l;
    while (cur && tr->rank >= cur->head->rank) {
      tr = link(tr, cur->head);
      cur = cur->tail;
    }
    return cons(std::move(tr), cur);
  }
  static List unite(const List& a, const List& b) {
    if (!a) return b;
    if (!b) return a;
    if (a->head->rank < b->head->rank) return cons(a->head, unite(a->tail, b));
    if (b->head->rank < a->head->rank) return cons(b->head, unite(a, b->tail));
    return insert(link(a->head, b->head), unite(a->tail, b->tail));
  }
  // Equal roots: the tree nearer the end of the list wins.
  static TreePtr minTree(const List& l) {
    TreePtr best = l->head;
    for (List c = l->tail; c; c = c->tail)
      if (cmp(c->head->root, best->root) <= 0) best = c->head;
    return best;
  }
};

void init();

}  // namespace Pqueue
