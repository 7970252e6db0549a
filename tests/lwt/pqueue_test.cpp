#include "lwt/pqueue.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

struct IntOrder {
  int operator()(int a, int b) const { return a < b ? -1 : a > b ? 1 : 0; }
};
using Q = Pqueue::Make<int, IntOrder>;

// Ordered by the key only; the tag tells equal keys apart.
using Tagged = std::pair<int, int>;
struct KeyOrder {
  int operator()(const Tagged& a, const Tagged& b) const {
    return a.first < b.first ? -1 : a.first > b.first ? 1 : 0;
  }
};
using TQ = Pqueue::Make<Tagged, KeyOrder>;

TEST(Pqueue, AddsAndRemovesInOrder) {
  Q::t q = Q::add(2, Q::add(1, Q::add(3, Q::empty())));
  std::vector<int> out;
  while (!Q::is_empty(q)) {
    out.push_back(Q::find_min(q));
    q = Q::remove_min(q);
  }
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3}));
  EXPECT_THROW(Q::find_min(Q::empty()), Failure::NotFound);
  EXPECT_THROW(Q::remove_min(Q::empty()), Failure::NotFound);
}

TEST(Pqueue, PersistentAgainstAMultisetOracle) {
  std::mt19937 rng(7);
  std::vector<std::pair<Q::t, std::multiset<int>>> versions = {{Q::empty(), {}}};
  for (int step = 0; step < 3000; step++) {
    auto [q, m] = versions[rng() % versions.size()];
    int op = rng() % 4;
    if (op < 2 || m.empty()) {
      int x = static_cast<int>(rng() % 50);
      q = Q::add(x, q);
      m.insert(x);
    } else if (op == 2) {
      ASSERT_EQ(Q::find_min(q), *m.begin());
      q = Q::remove_min(q);
      m.erase(m.begin());
    } else {
      auto [q2, m2] = versions[rng() % versions.size()];
      if (m.size() + m2.size() > 200) continue;
      q = Q::union_(q, q2);
      m.insert(m2.begin(), m2.end());
    }
    versions.emplace_back(q, m);
    if (versions.size() > 40) versions.erase(versions.begin());
  }
  // Every kept version still holds exactly its own elements.
  for (auto [q, m] : versions) {
    for (int x : m) {
      ASSERT_EQ(Q::find_min(q), x);
      q = Q::remove_min(q);
    }
    EXPECT_TRUE(Q::is_empty(q));
  }
}

TEST(Pqueue, EqualRootsTieRules) {
  // Linking keeps the first tree on top on ties; find_min prefers the tree
  // nearer the end of the list.
  TQ::t q = TQ::add({1, 0}, TQ::empty());
  q = TQ::add({1, 1}, q);  // links {1,1} on top of {1,0}
  EXPECT_EQ(TQ::find_min(q).second, 1);
  q = TQ::add({1, 2}, q);  // rank 0 in front of the rank 1 tree
  EXPECT_EQ(TQ::find_min(q).second, 1);
}

}  // namespace
