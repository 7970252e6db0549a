/*
 * Checks a tree of labelled levels, where a leaf holds one value and an inner node holds an
 * optional value and ordered children, along with the builder that makes it. The builder works
 * like a cursor passed along by move: each step takes the previous builder and returns the next,
 * so results must be nested or assigned back, and each enter needs its leave before finish. Shapes
 * are compared as text through show, and join builds the paths for the traversals. The later cases
 * count copies and check that a copied builder shares no state.
 */
#include "tree.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using T = Tree::t<std::string, int>;
using B = Tree::builder<std::string, int>;

// A readable picture of a tree: Leaf v, or {value? key:tree ...}.
std::string show(const T& t) {
  if (const auto* l = std::get_if<T::Leaf>(&t.node)) return std::to_string(l->value);
  const auto& n = std::get<T::Node>(t.node);
  std::string s = "{";
  // This tests for presence, not for zero, so a node holding 0 still prints "=0". A node's own
  // value comes before its children, as in "{=4 d:3}".
  if (n.value) s += "=" + std::to_string(*n.value);
  for (const auto& [k, c] : n.children) s += " " + k + ":" + show(c);
  return s + "}";
}

// An empty prefix adds no slash: the top's child x becomes "x", while under the prefix "r" it
// becomes "r/x".
std::string join(const std::string& p, const std::string& k) {
  return p.empty() ? k : p + "/" + k;
}

TEST(Tree, EmptyLevelsLeaveNoTrace) {
  B b = Tree::start<std::string, int>();
  // Two enters are matched by this leave and the one in the next statement. Nothing was added in
  // between, so both levels vanish instead of staying as empty nodes.
  b = Tree::leave(Tree::enter(Tree::enter(std::move(b), std::string("x")), std::string("y")));
  b = Tree::leave(std::move(b));
  T t = Tree::finish(std::move(b));
  EXPECT_TRUE(Tree::is_empty(t));
  EXPECT_EQ(show(t), "{}");
  EXPECT_EQ(Tree::size(t), 0u);
}

TEST(Tree, BuildsInInsertionOrder) {
  B b = Tree::start<std::string, int>();
  b = Tree::leave(Tree::add(Tree::enter(std::move(b), std::string("a")), 1));
  b = Tree::enter(Tree::enter(std::move(b), std::string("b")), std::string("c"));
  // The two leaves climb from "c" through "b" to the top. "b" has no value of its own but is kept
  // because it has a child.
  b = Tree::leave(Tree::leave(Tree::add(std::move(b), 2)));
  T t = Tree::finish(std::move(b));
  EXPECT_EQ(show(t), "{ a:1 b:{ c:2}}");
  const auto& n = std::get<T::Node>(t.node);
  EXPECT_TRUE(std::holds_alternative<T::Leaf>(n.children[0].second.node));
  EXPECT_TRUE(std::holds_alternative<T::Node>(n.children[1].second.node));
  // The size counts values, not nodes: 1 and 2 count, while "b" adds nothing.
  EXPECT_EQ(Tree::size(t), 2u);
  EXPECT_FALSE(Tree::is_empty(t));
}

TEST(Tree, AddReplacesAndATopValueMakesALeaf) {
  B b = Tree::add(Tree::add(Tree::start<std::string, int>(), 1), 5);
  EXPECT_EQ(show(Tree::finish(std::move(b))), "5");
}

TEST(Tree, SlicesHoldWhatWasAddedSinceThePrevious) {
  B b = Tree::start<std::string, int>();
  b = Tree::leave(Tree::add(Tree::enter(std::move(b), std::string("a")), 1));
  b = Tree::enter(std::move(b), std::string("b"));
  b = Tree::leave(Tree::add(Tree::enter(std::move(b), std::string("c")), 2));
  // The slice is rooted at the top even though the builder stands inside "b", and the builder
  // handed back keeps that position.
  auto [first, again] = Tree::slice(std::move(b));
  EXPECT_EQ(show(first), "{ a:1 b:{ c:2}}");
  EXPECT_FALSE(again.atTop());
  // Still inside "b": adding and climbing continues from there.
  B c = Tree::leave(Tree::add(Tree::enter(std::move(again), std::string("d")), 3));
  c = Tree::add(std::move(c), 4);
  c = Tree::leave(std::move(c));
  EXPECT_TRUE(c.atTop());
  // "a" and "c" left with the first slice, so just "b" with its later value 4 and child "d"
  // remains.
  EXPECT_EQ(show(Tree::finish(std::move(c))), "{ b:{=4 d:3}}");
  auto [empty, top] = Tree::slice(Tree::start<std::string, int>());
  EXPECT_TRUE(Tree::is_empty(empty));
  EXPECT_TRUE(top.atTop());
}

TEST(Tree, LeaveAtTopAndFinishBelowFail) {
  TestSupport::expectInvalidArgument([] { Tree::leave(Tree::start<std::string, int>()); },
                                     "Tree.leave");
  TestSupport::expectInvalidArgument(
      [] { Tree::finish(Tree::enter(Tree::start<std::string, int>(), std::string("a"))); },
      "Tree.finish");
}

TEST(Tree, FlattenIteriAndMap) {
  // Four values, 0 to 3: the braces give a node's children first and its own value second, so 2
  // belongs to "y" and 0 to the top.
  T t{T::Node{{{"x", T{T::Leaf{1}}}, {"y", T{T::Node{{{"z", T{T::Leaf{3}}}}, 2}}}}, 0}};
  EXPECT_EQ(Tree::size(t), 4u);
  // The tree's values go in front of the list passed in, parents before children, so "acc" ends up
  // last.
  auto flat =
      Tree::flatten(t, std::string(), join, std::vector<std::pair<std::string, int>>{{"acc", 9}});
  EXPECT_EQ(flat, (std::vector<std::pair<std::string, int>>{
                      {"", 0}, {"x", 1}, {"y", 2}, {"y/z", 3}, {"acc", 9}}));
  std::vector<std::string> seen;
  Tree::iteri(t, std::string("r"), join,
              [&](const std::string& p, int v) { seen.push_back(p + "=" + std::to_string(v)); });
  EXPECT_EQ(seen, (std::vector<std::string>{"r=0", "r/x=1", "r/y=2", "r/y/z=3"}));
  auto m = Tree::map([](const std::string& k) { return k + k; },
                     [](int v) { return std::to_string(v * 10); }, t);
  auto mflat =
      Tree::flatten(m, std::string(), join, std::vector<std::pair<std::string, std::string>>{});
  EXPECT_EQ(mflat, (std::vector<std::pair<std::string, std::string>>{
                       {"", "0"}, {"xx", "10"}, {"yy", "20"}, {"yy/zz", "30"}}));
}

// A value that counts its copies.
struct Counted {
  int v = 0;
  static inline int copies = 0;
  explicit Counted(int x) : v(x) {}
  Counted(const Counted& o) : v(o.v) { copies++; }
  // The noexcept matters: a growing std::vector copies elements whose move may throw, and those
  // copies would be counted.
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted& o) {
    v = o.v;
    copies++;
    return *this;
  }
  Counted& operator=(Counted&&) noexcept = default;
};

// A tree given up flattens in the same order with its values moved out:
// the values can be whole subtrees of an update, too big to copy.
TEST(Tree, AGivenUpTreeFlattensWithoutCopies) {
  using C = Tree::t<std::string, Counted>;
  auto build = [] {
    C::Node y;
    y.children.emplace_back("z", C{C::Leaf{Counted(3)}});
    y.value.emplace(2);
    C::Node top;
    top.children.emplace_back("x", C{C::Leaf{Counted(1)}});
    top.children.emplace_back("y", C{std::move(y)});
    top.value.emplace(0);
    return C{std::move(top)};
  };
  C kept = build(), given = build();
  std::vector<std::pair<std::string, Counted>> acc;
  acc.emplace_back("acc", Counted(9));
  // The counter is shared by all instances, so it is cleared after the set-up and just before each
  // measured call.
  Counted::copies = 0;
  auto copied = Tree::flatten(kept, std::string(), join, std::vector<std::pair<std::string, Counted>>{});
  // One copy for each of the four values; a detour through a temporary copy would raise the count.
  EXPECT_EQ(Counted::copies, 4);
  Counted::copies = 0;
  auto moved = Tree::flatten(std::move(given), std::string(), join, std::move(acc));
  EXPECT_EQ(Counted::copies, 0);
  std::vector<std::string> seen;
  for (const auto& [p, c] : moved) seen.push_back(p + "=" + std::to_string(c.v));
  EXPECT_EQ(seen, (std::vector<std::string>{"=0", "x=1", "y=2", "y/z=3", "acc=9"}));
  ASSERT_EQ(copied.size(), 4u);
  // The shorter list sets the bound, since moved has a fifth entry, "acc".
  for (std::size_t i = 0; i < copied.size(); i++) {
    EXPECT_EQ(copied[i].first, moved[i].first);
    EXPECT_EQ(copied[i].second.v, moved[i].second.v);
  }
}

TEST(Tree, ACopiedBuilderIsIndependent) {
  B b = Tree::enter(Tree::start<std::string, int>(), std::string("a"));
  // Copied while "a" is still open, so each builder has to add to and leave its own level.
  B copy = b;
  b = Tree::leave(Tree::add(std::move(b), 1));
  copy = Tree::leave(Tree::add(std::move(copy), 2));
  EXPECT_EQ(show(Tree::finish(std::move(b))), "{ a:1}");
  EXPECT_EQ(show(Tree::finish(std::move(copy))), "{ a:2}");
}

}  // namespace
