/*
 * Pins down the list operations of Safelist by running them on small literal lists and comparing
 * the results, turned into vectors, with written-out values. Besides results, it fixes the order
 * in which a callback meets the elements and the failure that comes with bad input: a search
 * without a match raises NotFound, while an index out of range or lists of unequal length raise
 * InvalidArgument. The last test repeats the main operations on a million elements, where
 * recursion per element would exhaust the stack. The calls leave their input as it was, so one
 * list l serves many of them in a row.
 */
#include "pbase/safelist.h"

#include <gtest/gtest.h>

#include <string>
#include "test_support.h"

using TestSupport::expectFailure;
using TestSupport::expectInvalidArgument;

namespace {

using Safelist::List;

// Copies the elements in list order, so that gtest can compare and print them as a plain vector.
template <typename T>
std::vector<T> v(const List<T>& l) {
  return Safelist::to_vector(l);
}

TEST(Safelist, OwnOperations) {
  List<int> l{1, 2, 3};
  std::vector<int> order;
  // The callback records its arguments because the order of calls is part of what map promises:
  // side effects must come as 1, 2, 3, whichever end the result is built from.
  auto sq = Safelist::map(
      [&](int x) {
        order.push_back(x);
        return x * x;
      },
      l);
  EXPECT_EQ(v(sq), (std::vector<int>{1, 4, 9}));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  order.clear();
  // The calls still go front to back; it is the result that is reversed, so the first value made,
  // 10, ends up last.
  auto rsq = Safelist::rev_map(
      [&](int x) {
        order.push_back(x);
        return x * 10;
      },
      l);
  EXPECT_EQ(v(rsq), (std::vector<int>{30, 20, 10}));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  EXPECT_EQ(v(Safelist::append(l, List<int>{4, 5})), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(v(Safelist::append(List<int>{}, l)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(v(Safelist::concat(List<List<int>>{{1}, {}, {2, 3}})), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(v(Safelist::flatten_map(
                [](int x) {
                  return List<int>{x, -x};
                },
                l)),
            (std::vector<int>{1, -1, 2, -2, 3, -3}));
  // A nullopt drops the element: 2 is even and vanishes, while 1 and 3 go on as text, so the
  // result may have another element type than the input.
  EXPECT_EQ(v(Safelist::filterMap(
                [](int x) {
                  return x % 2 ? std::optional<std::string>(std::to_string(x)) : std::nullopt;
                },
                l)),
            (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(Safelist::fold_left([](std::string a, int x) { return a + std::to_string(x); },
                                std::string("a"), l),
            "a123");
  // The fold starts at the far end, giving "z", "3z", "23z" and then "123z". Its callback takes
  // the accumulator second, where fold_left's takes it first.
  EXPECT_EQ(Safelist::fold_right([](int x, std::string a) { return std::to_string(x) + a; }, l,
                                 std::string("z")),
            "123z");
  auto [as, bs] = Safelist::split(List<std::pair<int, char>>{{1, 'a'}, {2, 'b'}});
  EXPECT_EQ(v(as), (std::vector<int>{1, 2}));
  EXPECT_EQ(v(bs), (std::vector<char>{'a', 'b'}));
  EXPECT_EQ(v(Safelist::combine(List<int>{1, 2}, List<char>{'a', 'b'})),
            (std::vector<std::pair<int, char>>{{1, 'a'}, {2, 'b'}}));
  expectInvalidArgument(
      [] {
        Safelist::combine(List<int>{1, 2}, List<int>{1, 2, 3});
      },
      "Util.combine");
  // Both removals take out all matches, not just the first: the pairs keyed 1 at either end go,
  // and so do both 2s below.
  EXPECT_EQ(v(Safelist::remove_assoc(1, List<std::pair<int, int>>{{1, 0}, {2, 0}, {1, 5}})),
            (std::vector<std::pair<int, int>>{{2, 0}}));
  EXPECT_EQ(v(Safelist::remove(2, List<int>{2, 1, 2, 3})), (std::vector<int>{1, 3}));
}

TEST(Safelist, Transpose) {
  auto t = Safelist::transpose(List<List<int>>{{1, 2}, {3, 4}});
  EXPECT_EQ(v(Safelist::map([](const List<int>& r) { return v(r); }, t)),
            (std::vector<std::vector<int>>{{1, 3}, {2, 4}}));
  EXPECT_TRUE(Safelist::transpose(List<List<int>>{}).empty());
  // An empty first row decides the result, so the longer second row raises nothing here.
  EXPECT_TRUE(Safelist::transpose(List<List<int>>{{}, {1}}).empty());
  // The two texts tell the cases apart: here a later row is shorter than the first, below it is
  // longer.
  expectInvalidArgument(
      [] {
        Safelist::transpose(List<List<int>>{{1, 2}, {3}});
      },
      "Safelist.transpose");
  expectInvalidArgument(
      [] {
        Safelist::transpose(List<List<int>>{{1}, {3, 4}});
      },
      "Safelist.transpose (2)");
}

TEST(Safelist, PassedOnOperations) {
  List<int> l{3, 1, 2};
  EXPECT_EQ(Safelist::length(l), 3u);
  EXPECT_EQ(Safelist::hd(l), 3);
  EXPECT_EQ(v(Safelist::tl(l)), (std::vector<int>{1, 2}));
  EXPECT_EQ(Safelist::nth(l, 2), 2);
  // Positions count from zero, so three elements allow 0 to 2. The first index past the end and a
  // negative one fail alike.
  EXPECT_THROW(Safelist::nth(l, 3), Failure::InvalidArgument);
  EXPECT_THROW(Safelist::nth(l, -1), Failure::InvalidArgument);
  EXPECT_THROW(Safelist::hd(List<int>{}), Failure::InvalidArgument);
  EXPECT_EQ(v(Safelist::rev(l)), (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(v(Safelist::rev_append(List<int>{1, 2}, List<int>{9})), (std::vector<int>{2, 1, 9}));
  EXPECT_TRUE(Safelist::mem(1, l));
  EXPECT_FALSE(Safelist::mem(7, l));
  EXPECT_EQ(Safelist::assoc(2, List<std::pair<int, char>>{{1, 'a'}, {2, 'b'}}), 'b');
  EXPECT_THROW(Safelist::assoc(3, List<std::pair<int, char>>{{1, 'a'}}), Failure::NotFound);
  EXPECT_TRUE(Safelist::for_all([](int x) { return x > 0; }, l));
  EXPECT_TRUE(Safelist::exists([](int x) { return x == 2; }, l));
  EXPECT_EQ(Safelist::find([](int x) { return x < 3; }, l), 1);
  EXPECT_THROW(Safelist::find([](int x) { return x > 3; }, l), Failure::NotFound);
  EXPECT_EQ(v(Safelist::filter([](int x) { return x != 1; }, l)), (std::vector<int>{3, 2}));
  auto [yes, no] = Safelist::partition([](int x) { return x >= 2; }, l);
  EXPECT_EQ(v(yes), (std::vector<int>{3, 2}));
  EXPECT_EQ(v(no), (std::vector<int>{1}));
  // The sort is stable.
  List<std::pair<int, char>> ps{{2, 'a'}, {1, 'b'}, {2, 'c'}, {1, 'd'}};
  // The sort reads the sign of the result. Pairs with the same number compare as 0, so the letters
  // show whether their input order was kept.
  auto cmp = [](const std::pair<int, char>& a, const std::pair<int, char>& b) {
    return a.first - b.first;
  };
  EXPECT_EQ(v(Safelist::sort(cmp, ps)),
            (std::vector<std::pair<int, char>>{{1, 'b'}, {1, 'd'}, {2, 'a'}, {2, 'c'}}));
  int sum = 0;
  Safelist::iter2([&](int a, int b) { sum += a * b; }, List<int>{1, 2}, List<int>{3, 4});
  EXPECT_EQ(sum, 11);
  EXPECT_THROW(Safelist::iter2([](int, int) {}, List<int>{1}, List<int>{}),
               Failure::InvalidArgument);
}

// Every operation over a million elements, and the release of the lists,
// run without deep recursion (the sanitizer build has a small budget of
// stack per frame, so recursion would overflow here).
TEST(Safelist, MillionElementsInConstantStack) {
  const int n = 1000000;
  std::vector<int> base(n);
  for (int i = 0; i < n; ++i) base[i] = i;
  List<int> l = Safelist::of_vector(base);
  List<int> m = Safelist::map([](int x) { return x + 1; }, l);
  EXPECT_EQ(Safelist::hd(m), 1);
  EXPECT_EQ(Safelist::nth(m, n - 1), n);
  EXPECT_EQ(Safelist::length(Safelist::append(l, m)), 2u * n);
  // The sum is 499999500000, too large for a 32-bit int; the initial 0LL makes the accumulator a
  // long long.
  EXPECT_EQ(Safelist::fold_right([](int x, long long a) { return a + x; }, l, 0LL),
            static_cast<long long>(n) * (n - 1) / 2);
  EXPECT_EQ(Safelist::length(Safelist::rev_map([](int x) { return x; }, l)), std::size_t(n));
  EXPECT_EQ(Safelist::length(Safelist::combine(l, m)), std::size_t(n));
  EXPECT_EQ(Safelist::length(Safelist::filter([](int x) { return x % 2; }, l)), std::size_t(n / 2));
  // Built one cell at a time in front, then dropped.
  List<int> c;
  // Moving c hands the cells built so far to the new front cell, and the longer list is then
  // assigned back to c.
  for (int i = 0; i < n; ++i) c = List<int>::cons(i, std::move(c));
  EXPECT_EQ(Safelist::hd(c), n - 1);
  c = List<int>();
  // A shared tail survives the release of the list sharing it.
  List<int> tail = Safelist::tl(l);
  // This drops the front cell of l; the other cells must stay, since tail still refers to them.
  l = List<int>();
  EXPECT_EQ(Safelist::length(tail), std::size_t(n - 1));
}

}  // namespace
