// Immutable singly linked lists whose every operation runs in constant stack
// space: lists of paths, updates and items reach hundreds of thousands of
// elements. Results are built front to back through a tail pointer, and a
// list's cells are released in a loop, so neither building, walking nor
// dropping a list ever recurses over its length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pbase/marshal.h"
#include "system/failure.h"

namespace Safelist {

// Declared ahead of its definition because Builder's done() takes and returns a List, while List
// builds itself through a Builder.
template <typename T>
class List;

namespace detail {
// A null tail ends a list, and the empty list is a null pointer with no cell at all. Shared tails
// let several lists end in the same cells, so a cell must not change once a list has been handed
// out.
template <typename T>
struct Node {
  T head;
  std::shared_ptr<Node> tail;
};
}  // namespace detail

// Appends to a list under construction; its cells are not shared until
// done() hands the list out.
template <typename T>
class Builder {
 public:
  Builder() = default;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder();
  // Constant time whatever the length, because last_ points straight at the final cell. The bare
  // pointer is taken before n is moved from; afterwards n would be null.
  void push(T x) {
    auto n = std::make_shared<detail::Node<T>>(detail::Node<T>{std::move(x), nullptr});
    detail::Node<T>* raw = n.get();
    if (last_ == nullptr) {
      first_ = std::move(n);
    } else {
      last_->tail = std::move(n);
    }
    last_ = raw;
  }
  // The list built so far followed by rest (whose cells are shared).
  List<T> done(List<T> rest = List<T>());

 private:
  std::shared_ptr<detail::Node<T>> first_;
  detail::Node<T>* last_ = nullptr;
};

template <typename T>
class List {
 public:
  using value_type = T;

  // A default list is the empty list and allocates nothing.
  List() = default;
  List(std::initializer_list<T> xs) {
    Builder<T> b;
    for (const T& x : xs) b.push(x);
    *this = b.done();
  }
  List(const List&) = default;
  List(List&&) noexcept = default;
  // The copy is made before the old cells go, so assigning a list to itself or to its own tail
  // works. The old cells leave through tmp's destructor and so through the loop in release();
  // assigning n_ directly could free a long chain recursively.
  List& operator=(const List& o) {
    List tmp(o);
    swap(tmp);
    return *this;
  }
  // Moving a list onto itself leaves it intact: tmp takes the cells and swap() gives them back.
  List& operator=(List&& o) noexcept {
    List tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~List() { release(std::move(n_)); }

  // Constant time: the new cell takes over the tail's pointer. A caller that keeps its own copy of
  // the tail shares those cells; one that moves it in gives them up.
  static List cons(T x, List tail) {
    List l;
    l.n_ = std::make_shared<detail::Node<T>>(detail::Node<T>{std::move(x), std::move(tail.n_)});
    return l;
  }

  bool empty() const { return n_ == nullptr; }
  // The reference points into the cell and holds only while some list still owns that cell.
  const T& head() const {
    if (!n_) throw Failure::InvalidArgument("hd");
    return n_->head;
  }
  // The result shares the remaining cells instead of copying them, so it stays valid after this
  // list is gone.
  List tail() const {
    if (!n_) throw Failure::InvalidArgument("tl");
    List l;
    l.n_ = n_->tail;
    return l;
  }
  void swap(List& o) noexcept { n_.swap(o.n_); }

  // Holds a bare pointer and keeps no cell alive, so the list must outlive its iterators. The end
  // is the null pointer, which a default-constructed iterator holds too.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    explicit const_iterator(const detail::Node<T>* n) : n_(n) {}
    const T& operator*() const { return n_->head; }
    const T* operator->() const { return &n_->head; }
    const_iterator& operator++() {
      n_ = n_->tail.get();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    bool operator==(const const_iterator& o) const { return n_ == o.n_; }

   private:
    const detail::Node<T>* n_ = nullptr;
  };
  const_iterator begin() const { return const_iterator(n_.get()); }
  const_iterator end() const { return const_iterator(); }

  // Compares element by element, even when both lists share cells. Both must run out together: {1,
  // 2} and {1, 2, 3} agree for two steps, then only the first is at its end, so they differ.
  bool operator==(const List& o) const {
    auto a = begin(), b = o.begin();
    for (; a != end() && b != o.end(); ++a, ++b)
      if (!(*a == *b)) return false;
    return a == end() && b == o.end();
  }

 private:
  friend class Builder<T>;
  // Drops cells one by one while this list is their only owner; the first
  // cell still shared by another list ends the loop.
  static void release(std::shared_ptr<detail::Node<T>> p) {
    while (p && p.use_count() == 1) {
      // The tail is taken out before the cell is freed, so the cell dies with a null tail and its
      // destructor reaches no further cell. Without this step one destructor would call the next
      // for the whole length.
      std::shared_ptr<detail::Node<T>> next = std::move(p->tail);
      p = std::move(next);
    }
  }
  std::shared_ptr<detail::Node<T>> n_;
};

// A builder dropped before done(), for instance when a callback throws in the middle of map(),
// still owns its chain and must free it by the same loop as a list.
template <typename T>
Builder<T>::~Builder() {
  List<T>::release(std::move(first_));
}

// With nothing pushed, rest comes back as it is. Otherwise the last cell is linked to it: pushing
// 1 and 2 and passing {3} gives {1, 2, 3} with the cell of 3 shared. Moving first_ out and
// clearing last_ leaves the builder empty, so it can start another list without touching the one
// handed out.
template <typename T>
List<T> Builder<T>::done(List<T> rest) {
  List<T> l;
  if (last_ == nullptr) return rest;
  last_->tail = std::move(rest.n_);
  l.n_ = std::move(first_);
  last_ = nullptr;
  return l;
}

template <typename T>
List<T> of_vector(const std::vector<T>& v) {
  Builder<T> b;
  for (const T& x : v) b.push(x);
  return b.done();
}
template <typename T>
std::vector<T> to_vector(const List<T>& l) {
  return std::vector<T>(l.begin(), l.end());
}

// ---------------------------------------------------------------------------
// Operations passed on from the plain list library.

template <typename T>
std::size_t length(const List<T>& l) {
  // Walks the whole list, since no count is stored; test for emptiness with empty() instead.
  std::size_t n = 0;
  for (auto it = l.begin(); it != l.end(); ++it) ++n;
  return n;
}
template <typename T>
const T& hd(const List<T>& l) {
  return l.head();
}
template <typename T>
List<T> tl(const List<T>& l) {
  return l.tail();
}
template <typename T>
const T& nth(const List<T>& l, std::ptrdiff_t n) {
  // Positions count from 0. A negative position and one past the end fail with different texts.
  if (n < 0) throw Failure::InvalidArgument("List.nth");
  for (const T& x : l)
    if (n-- == 0) return x;
  throw Failure::InvalidArgument("nth");
}
template <typename T>
List<T> rev_append(const List<T>& a, List<T> b) {
  // Each element goes in front of what is there: a = {1, 2} and b = {3} give {2, 1, 3}. The cells
  // of b are shared.
  for (const T& x : a) b = List<T>::cons(x, std::move(b));
  return b;
}
template <typename T>
List<T> rev(const List<T>& l) {
  return rev_append(l, List<T>());
}
template <typename T, typename F>
void iter(F&& f, const List<T>& l) {
  for (const T& x : l) f(x);
}
template <typename A, typename B, typename F>
void iter2(F&& f, const List<A>& a, const List<B>& b) {
  // The lengths are compared before the first call of f, so a mismatch fails without any side
  // effect, and j cannot run past the end of b.
  if (length(a) != length(b)) throw Failure::InvalidArgument("List.iter2");
  auto j = b.begin();
  for (const A& x : a) f(x, *j++);
}
template <typename T>
bool mem(const T& x, const List<T>& l) {
  for (const T& y : l)
    if (y == x) return true;
  return false;
}
template <typename K, typename V>
const V& assoc(const K& k, const List<std::pair<K, V>>& l) {
  // The first pair with the key wins. The result refers into the list, so the list must outlive
  // it.
  for (const auto& p : l)
    if (p.first == k) return p.second;
  throw Failure::NotFound();
}
template <typename T, typename P>
bool for_all(P&& p, const List<T>& l) {
  // True for the empty list; exists() is false for it.
  for (const T& x : l)
    if (!p(x)) return false;
  return true;
}
template <typename T, typename P>
bool exists(P&& p, const List<T>& l) {
  for (const T& x : l)
    if (p(x)) return true;
  return false;
}
template <typename T, typename P>
const T& find(P&& p, const List<T>& l) {
  for (const T& x : l)
    if (p(x)) return x;
  throw Failure::NotFound();
}
template <typename T, typename P>
List<T> filter(P&& p, const List<T>& l) {
  Builder<T> b;
  for (const T& x : l)
    if (p(x)) b.push(x);
  return b.done();
}
template <typename T, typename P>
std::pair<List<T>, List<T>> partition(P&& p, const List<T>& l) {
  Builder<T> yes, no;
  // p is called once per element, and both results keep the order of l.
  for (const T& x : l) (p(x) ? yes : no).push(x);
  return {yes.done(), no.done()};
}
// cmp gives a negative number, 0 or a positive number; equal elements keep
// their order.
template <typename T, typename C>
List<T> stable_sort(C&& cmp, const List<T>& l) {
  std::vector<T> v = to_vector(l);
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return cmp(a, b) < 0; });
  return of_vector(v);
}
template <typename T, typename C>
List<T> sort(C&& cmp, const List<T>& l) {
  return stable_sort(std::forward<C>(cmp), l);
}

// ---------------------------------------------------------------------------
// Own operations.

template <typename T, typename F>
auto map(F&& f, const List<T>& l) -> List<std::decay_t<std::invoke_result_t<F&, const T&>>> {
  Builder<std::decay_t<std::invoke_result_t<F&, const T&>>> b;
  for (const T& x : l) b.push(f(x));
  return b.done();
}
template <typename T, typename F>
auto rev_map(F&& f, const List<T>& l) -> List<std::decay_t<std::invoke_result_t<F&, const T&>>> {
  List<std::decay_t<std::invoke_result_t<F&, const T&>>> r;
  // f still runs front to back, only its results are reversed: doubling {1, 2} gives {4, 2}.
  for (const T& x : l) r = decltype(r)::cons(f(x), std::move(r));
  return r;
}
// The cells of b are shared, not copied.
template <typename T>
List<T> append(const List<T>& a, const List<T>& b) {
  // The cost depends on the length of a alone; with an empty a the result is b's own cells.
  Builder<T> r;
  for (const T& x : a) r.push(x);
  return r.done(b);
}
template <typename T>
List<T> concat(const List<List<T>>& ls) {
  Builder<T> r;
  for (const List<T>& l : ls)
    for (const T& x : l) r.push(x);
  return r.done();
}
template <typename T, typename F>
auto flatten_map(F&& f, const List<T>& l)
    -> List<typename std::decay_t<std::invoke_result_t<F&, const T&>>::value_type> {
  using U = typename std::decay_t<std::invoke_result_t<F&, const T&>>::value_type;
  Builder<U> r;
  for (const T& x : l) {
    List<U> ys = f(x);
    // Elements are copied out of ys, because f may have returned a list whose cells others share.
    for (const U& y : ys) r.push(y);
  }
  return r.done();
}
template <typename T, typename F>
auto filterMap(F&& f, const List<T>& l)
    -> List<typename std::decay_t<std::invoke_result_t<F&, const T&>>::value_type> {
  using U = typename std::decay_t<std::invoke_result_t<F&, const T&>>::value_type;
  Builder<U> r;
  for (const T& x : l) {
    // f returns an optional; an empty one drops the element, and the rest keep their order.
    std::optional<U> y = f(x);
    if (y) r.push(std::move(*y));
  }
  return r.done();
}
template <typename T, typename A, typename F>
A fold_left(F&& f, A a, const List<T>& l) {
  // The accumulator is moved into f and replaced by its result: subtracting {1, 2, 3} from 10
  // gives 4.
  for (const T& x : l) a = f(std::move(a), x);
  return a;
}
template <typename T, typename A, typename F>
A fold_right(F&& f, const List<T>& l, A a) {
  // Reversing first lets a loop start at the last element, where recursion would need stack for
  // the whole length. With f(x, a) = x - a, {1, 2, 3} and 0 it computes 1 - (2 - (3 - 0)) = 2.
  List<T> r = rev(l);
  for (const T& x : r) a = f(x, std::move(a));
  return a;
}
template <typename A, typename B>
std::pair<List<A>, List<B>> split(const List<std::pair<A, B>>& l) {
  Builder<A> as;
  Builder<B> bs;
  for (const auto& p : l) {
    as.push(p.first);
    bs.push(p.second);
  }
  return {as.done(), bs.done()};
}
template <typename A, typename B>
List<std::pair<A, B>> combine(const List<A>& a, const List<B>& b) {
  // Checked up front so that the walk over a cannot read past the end of b.
  if (length(a) != length(b)) throw Failure::InvalidArgument("Util.combine");
  Builder<std::pair<A, B>> r;
  auto j = b.begin();
  for (const A& x : a) r.push({x, *j++});
  return r.done();
}
// Rows become columns. The first row gives the number of columns: a shorter
// row later fails with "Safelist.transpose", a longer one with
// "Safelist.transpose (2)".
template <typename T>
List<List<T>> transpose(const List<List<T>>& ls) {
  // A first row without columns gives an empty result, and the rows after it are not looked at.
  if (ls.empty() || ls.head().empty()) return {};
  std::vector<typename List<T>::const_iterator> pos;
  for (const List<T>& row : ls) pos.push_back(row.begin());
  std::vector<typename List<T>::const_iterator> ends;
  for (const List<T>& row : ls) ends.push_back(row.end());
  Builder<List<T>> cols;
  // Every pass takes one element from each row, row 0 included, which is what ends the loop: {{1,
  // 2}, {3, 4}} gives {1, 3} and then {2, 4}.
  while (pos[0] != ends[0]) {
    Builder<T> col;
    for (std::size_t i = 0; i < pos.size(); ++i) {
      if (pos[i] == ends[i]) throw Failure::InvalidArgument("Safelist.transpose");
      col.push(*pos[i]++);
    }
    cols.push(col.done());
  }
  // Row 0 is at its end here, so the check for leftover elements starts at row 1.
  for (std::size_t i = 1; i < pos.size(); ++i)
    if (pos[i] != ends[i]) throw Failure::InvalidArgument("Safelist.transpose (2)");
  return cols.done();
}
// Drops every pair with the key, not just the first one that assoc() would find.
template <typename K, typename V>
List<std::pair<K, V>> remove_assoc(const K& k, const List<std::pair<K, V>>& l) {
  Builder<std::pair<K, V>> r;
  for (const auto& p : l)
    if (!(p.first == k)) r.push(p);
  return r.done();
}
template <typename T>
List<T> remove(const T& x, const List<T>& l) {
  Builder<T> r;
  for (const T& y : l)
    if (!(y == x)) r.push(y);
  return r.done();
}

void init();

}  // namespace Safelist

// A list travels as nested pairs ended by 0, read in one loop.
template <typename T>
struct Marshal::Codec<Safelist::List<T>> {
  // Each element is preceded by the header of a two-field block, and the second field is whatever
  // follows: {a, b} is written as header, a, header, b, 0. The empty list is the 0 alone.
  static void write(Writer& w, const Safelist::List<T>& l) {
    for (const T& x : l) {
      w.writeBlock(0, 2);
      w.write(x);
    }
    w.writeInt(0);
  }
  // T needs a default value to read into. l is assigned only once the whole list has arrived, so a
  // read that throws leaves it as it was.
  static void read(Reader& r, Safelist::List<T>& l) {
    Safelist::Builder<T> b;
    Reader::ListCursor c(r);
    while (c.next()) {
      T x{};
      r.read(x);
      b.push(std::move(x));
    }
    l = b.done();
  }
};
