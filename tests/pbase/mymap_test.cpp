/*
 * Checks the map in three ways: random operations run side by side with std::map, small maps whose
 * results are worked out by hand, and trees built node by node to break the ordering or height
 * rules. Updates return a new map, so each step assigns the result back or keeps both versions for
 * comparison. The ordering comes from a comparator type that returns a negative, zero or positive
 * int.
 */
#include "pbase/mymap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace {

// Keys compare without letter case, so equal keys can be written differently.
struct NoCase {
  // Lower-cases copies, so the stored spelling is untouched. The cast to unsigned char matters
  // because std::tolower is undefined for negative char values other than EOF.
  int operator()(const std::string& a, const std::string& b) const {
    std::string x = a, y = b;
    for (char& c : x) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : y) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return x.compare(y);
  }
};
using CaseMap = MyMap::Map<std::string, int, NoCase>;
using IntMap = MyMap::Map<int, int>;

// Checks the tree invariants: order, true heights, balance within 2.
int checkTree(const IntMap::Ptr& t, const int* lo, const int* hi) {
  // A null bound means unlimited on that side, and an empty tree has height 0.
  if (!t) return 0;
  if (lo) {
    EXPECT_LT(*lo, t->k);
  }
  if (hi) {
    EXPECT_LT(t->k, *hi);
  }
  // Each subtree inherits one bound and takes this key as the other, so a key is tested against
  // the nearest ancestors on both sides. With 5 at the root, 2 on its left and 9 to the right of
  // 2, the 9 is checked against 2 and 5 and fails.
  int hl = checkTree(t->l, lo, &t->k), hr = checkTree(t->r, &t->k, hi);
  EXPECT_LE(std::abs(hl - hr), 2);
  EXPECT_EQ(t->h, std::max(hl, hr) + 1);
  return t->h;
}

TEST(MyMap, AgreesWithStdMapOnRandomOperations) {
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    IntMap m;
    std::map<int, int> ref;
    // The ranges run from 1 to 951. Round 0 has only key 0, so it keeps replacing and removing one
    // entry, while later rounds build larger trees.
    int range = 1 + round * 50;
    for (int op = 0; op < 2000; ++op) {
      int k = static_cast<int>(rng() % range), val = static_cast<int>(rng());
      switch (rng() % 4) {
        case 0:
        case 1:
          m = m.add(k, val);
          ref[k] = val;
          break;
        case 2:
          m = m.remove(k);
          ref.erase(k);
          break;
        case 3:
          EXPECT_EQ(m.mem(k), ref.count(k) == 1);
          // The count test must come first, because ref[k] would insert a missing key and make the
          // reference differ from m.
          if (ref.count(k)) {
            EXPECT_EQ(m.find(k), ref[k]);
          } else {
            EXPECT_THROW(m.find(k), Failure::NotFound);
          }
          break;
      }
    }
    checkTree(m.tree(), nullptr, nullptr);
    std::vector<std::pair<int, int>> got;
    m.iter([&](int k, int v) { got.emplace_back(k, v); });
    // std::map iterates in ascending key order, so this also requires iter to visit keys in that
    // order.
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>(ref.begin(), ref.end())));
    EXPECT_EQ(m.is_empty(), ref.empty());
    EXPECT_EQ(m.fold([](int, int, std::size_t n) { return n + 1; }, std::size_t(0)), ref.size());
    EXPECT_TRUE(std::holds_alternative<MyMap::Ok>(m.validate()));
  }
}

TEST(MyMap, StoredKeyForm) {
  CaseMap m = CaseMap().add("Readme", 1).add("other", 2);
  // Adding an equal key replaces the stored spelling as well as the value, which findi reveals.
  m = m.add("README", 3);
  auto [k, v] = m.findi("readme");
  EXPECT_EQ(k, "README");
  EXPECT_EQ(v, 3);
  // The callback may return a different key as long as it compares equal to the old one. Appending
  // "x" below breaks that rule and is refused.
  CaseMap n = m.mapii([](const std::string& k, int v) {
    return std::pair<std::string, int>(k == "README" ? "ReadMe" : k, v * 2);
  });
  EXPECT_EQ(n.findi("readme").first, "ReadMe");
  EXPECT_EQ(n.find("OTHER"), 4);
  EXPECT_EQ(n.tree()->h, m.tree()->h);
  try {
    m.mapii([](const std::string& k, int v) { return std::pair<std::string, int>(k + "x", v); });
    ADD_FAILURE();
  } catch (const Failure::InvalidArgument& e) {
    EXPECT_EQ(e.message(), "Map.mapii");
  }
  // map and mapi keep keys and shape.
  auto s = m.mapi([](const std::string& k, int v) { return k + std::to_string(v); });
  EXPECT_EQ(s.find("readme"), "README3");
  auto d = m.map([](int v) { return v * 1.5; });
  EXPECT_EQ(d.find("other"), 3.0);
}

TEST(MyMap, CompareAndEqual) {
  IntMap a = IntMap().add(1, 10).add(2, 20);
  IntMap b = IntMap().add(2, 20).add(1, 10);
  auto cmp = [](int x, int y) { return x < y ? -1 : x > y; };
  EXPECT_EQ(a.compare(cmp, b), 0);
  EXPECT_TRUE(a.equal(std::equal_to<int>(), b));
  IntMap c = a.add(3, 0);
  EXPECT_LT(a.compare(cmp, c), 0);  // a prefix sorts first
  EXPECT_GT(c.compare(cmp, a), 0);
  EXPECT_FALSE(a.equal(std::equal_to<int>(), c));
  // The keys agree here, so the values 20 and 21 decide. In the next line the first keys, 0 and 1,
  // decide before any value does.
  EXPECT_LT(a.compare(cmp, a.add(2, 21)), 0);
  EXPECT_LT(a.add(0, 0).compare(cmp, a), 0);
  EXPECT_FALSE(a.equal(std::equal_to<int>(), a.add(2, 21)));
}

TEST(MyMap, ValidateFindsDisorder) {
  using P = IntMap::Ptr;
  auto leaf = [](int k) { return IntMap::create(nullptr, k, 0, nullptr); };
  // Root and right child both hold the same key.
  P dup = IntMap::create(nullptr, 5, 0, leaf(5));
  EXPECT_EQ(IntMap::ofTree(dup).validate(), (MyMap::validateResult<int>(MyMap::Duplicate<int>{5})));
  // Root a with a left child b > a.
  P inv = IntMap::create(leaf(7), 5, 0, nullptr);
  // The pair names the two keys in tree order, left position first: 7 stands before 5 but is
  // larger.
  EXPECT_EQ(IntMap::ofTree(inv).validate(),
            (MyMap::validateResult<int>(MyMap::Invalid<int>{7, 5})));
  // A key deep in the left subtree above an ancestor's key.
  P deep = IntMap::create(IntMap::create(nullptr, 2, 0, leaf(9)), 5, 0, leaf(8));
  EXPECT_EQ(IntMap::ofTree(deep).validate(),
            (MyMap::validateResult<int>(MyMap::Invalid<int>{9, 5})));
  // An order fault on the left wins over one on the right; any fault on the
  // right wins over a duplicate on the left.
  P both = IntMap::create(leaf(7), 5, 0, leaf(3));
  EXPECT_EQ(IntMap::ofTree(both).validate(),
            (MyMap::validateResult<int>(MyMap::Invalid<int>{7, 5})));
  P dupLeft = IntMap::create(leaf(5), 5, 0, leaf(3));
  EXPECT_EQ(IntMap::ofTree(dupLeft).validate(),
            (MyMap::validateResult<int>(MyMap::Invalid<int>{5, 3})));
  EXPECT_EQ(IntMap().validate(), (MyMap::validateResult<int>(MyMap::Ok{})));
  IntMap built;
  // 37 and 1000 share no factor, so each key from 0 to 999 is added exactly once, in scattered
  // order: 0, 37, up to 999, then 36.
  for (int i = 0; i < 1000; ++i) built = built.add((i * 37) % 1000, i);
  EXPECT_EQ(built.validate(), (MyMap::validateResult<int>(MyMap::Ok{})));
}

TEST(MyMap, InternalChecks) {
  // A shape that no insertion produces makes rebalancing fail.
  IntMap::Ptr ll = IntMap::makeNode(nullptr, 0, 0, nullptr, -5);
  IntMap::Ptr l = IntMap::makeNode(ll, 1, 0, nullptr, 5);
  try {
    // Key 3 goes to the right of 2, giving heights 5 and 1, which forces a rebalance. Node l
    // claims -5 on its left against 0 for its empty right, so the side that looks taller has no
    // node to rotate.
    IntMap::ofTree(IntMap::makeNode(l, 2, 0, nullptr, 6)).add(3, 0);
    ADD_FAILURE();
  } catch (const Failure::InvalidArgument& e) {
    EXPECT_EQ(e.message(), "Map.bal");
  }
  EXPECT_THROW(IntMap().find(1), Failure::NotFound);
  EXPECT_THROW(IntMap().findi(1), Failure::NotFound);
  EXPECT_TRUE(IntMap().remove(1).is_empty());
}

}  // namespace
