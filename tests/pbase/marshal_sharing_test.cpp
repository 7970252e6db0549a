// Back-references: numbering, resolution and the checks on lying input.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

#include "pbase/marshal.h"
#include "pbase/marshal_support.h"
#include "pbase/safelist.h"

namespace {

using namespace MarshalTest;

TEST(MarshalSharing, NoSharingWritesRepeatsInFull) {
  std::string s = "same";
  std::pair<std::string, std::string> v(s, s);
  std::string enc = Marshal::to_string(v);
  EXPECT_EQ(tohex(enc.substr(8, 4)), "00 00 00 00");
  EXPECT_EQ(tohex(enc.substr(20)), "A0 24 73 61 6D 65 24 73 61 6D 65");
  // With sharing every shareable node is numbered: block, two strings.
  enc = Marshal::to_string(v, Sharing::On);
  EXPECT_EQ(tohex(enc.substr(8, 4)), "00 00 00 03");
  EXPECT_EQ((Marshal::from_string<std::pair<std::string, std::string>>(enc)), v);
  // Atoms and integers are not numbered.
  enc = Marshal::to_string(std::vector<int>{1}, Sharing::On);
  EXPECT_EQ(tohex(enc.substr(8, 4)), "00 00 00 01");
}

TEST(MarshalSharing, BackReferencesResolve) {
  // (s, s) where the second is a back-reference to the string.
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(decode<P>(hex("A0 22 61 62 04 01"), 2), P("ab", "ab"));
  EXPECT_EQ(decode<P>(hex("A0 22 61 62 05 00 01"), 2), P("ab", "ab"));
  EXPECT_EQ(decode<P>(hex("A0 22 61 62 06 00 00 00 01"), 2), P("ab", "ab"));
  // A shared node is counted once in the size, as its writer counted it.
  EXPECT_EQ(decode<P>(hex("A0 22 61 62 04 01"), 2, 5), P("ab", "ab"));
  // A shared list: the second component is the same list as the first.
  using L = std::pair<std::vector<int>, std::vector<int>>;
  L l = decode<L>(hex("A0 A0 41 A0 42 40 04 02"), 3);
  EXPECT_EQ(l.first, (std::vector<int>{1, 2}));
  EXPECT_EQ(l.second, (std::vector<int>{1, 2}));
  // A shared tail: [0; 1; 2] and [3; 1; 2].
  l = decode<L>(hex("A0 A0 40 A0 41 A0 42 40 A0 43 04 03"), 5);
  EXPECT_EQ(l.first, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(l.second, (std::vector<int>{3, 1, 2}));
  // Back-references inside a shared node count from where that node was.
  using Q = std::pair<P, P>;
  Q q = decode<Q>(hex("A0 A0 22 61 62 04 01 04 02"), 3);
  EXPECT_EQ(q.first, P("ab", "ab"));
  EXPECT_EQ(q.second, P("ab", "ab"));
}

TEST(MarshalSharing, LyingBackReferencesFail) {
  using P = std::pair<std::string, std::string>;
  expectFailure<Marshal::Error>([] { decode<P>(hex("A0 22 61 62 04 00"), 2); },
                                kIll);  // distance 0
  expectFailure<Marshal::Error>([] { decode<P>(hex("A0 22 61 62 04 03"), 2); },
                                kIll);  // before the first object
  expectFailure<Marshal::Error>([] { decode<P>(hex("A0 22 61 62 04 01"), 0); },
                                kIll);  // sharing off
  expectFailure<Marshal::Error>([] { decode<P>(hex("A0 22 61 62 04 01"), 1); },
                                kIll);  // more objects than said
  expectFailure<Marshal::Error>([] { decode<P>(hex("A0 22 61 62 04"), 2); }, kTrunc);
  // A back-reference to a node of another shape.
  expectFailure<Marshal::Error>(
      [] { decode<std::pair<std::string, int>>(hex("A0 22 61 62 04 01"), 2); }, kIll);
  // A list whose tail is itself: the work is bounded, and it fails.
  expectFailure<Marshal::Error>([] { decode<std::vector<int>>(hex("A0 41 04 01"), 1); }, kIll);
  expectFailure<Marshal::Error>([] { decode<Safelist::List<int>>(hex("A0 41 04 01"), 1); }, kIll);
  // A tree whose child is its own ancestor: bounded by the work or by the
  // nesting, whichever comes first.
  EXPECT_THROW(decode<Tree>(hex("A0 41 A0 04 02 40"), 2), Marshal::Error);
}

// A writer that does share, as a peer may inside the preference dump: every
// string, pair and list cell met again becomes a back-reference (so whole
// list tails are shared), numbered and sized as such a peer does it. The
// reader must give back the full value and accept the header's size, which
// counts each shared node once.
struct SStr {
  std::string v;
};
struct ICell {
  int head;
  std::shared_ptr<const ICell> tail;
};
struct SPair {
  std::shared_ptr<const SStr> a;
  std::shared_ptr<const ICell> b;
};
struct OCell {
  std::shared_ptr<const SPair> head;
  std::shared_ptr<const OCell> tail;
};
using Flat = std::vector<std::pair<std::vector<int>, std::string>>;

class SharingWriter {
 public:
  std::string value(const OCell* l) {
    list(l, [&](const OCell& c) { pair(*c.head); });
    return withHeader(out_, count_, size64_);
  }
  int backrefs = 0;

 private:
  bool seen(const void* p) {
    auto it = num_.find(p);
    if (it == num_.end()) {
      num_[p] = count_++;
      return false;
    }
    std::uint32_t d = count_ - it->second;
    EXPECT_LT(d, 65536u);
    out_ += d < 256 ? "\x04" : "\x05";
    if (d >= 256) out_.push_back(static_cast<char>(d >> 8));
    out_.push_back(static_cast<char>(d & 0xFF));
    ++backrefs;
    return true;
  }
  template <typename C, typename F>
  void list(const C* c, F&& elem) {
    for (; c; c = c->tail.get()) {
      if (seen(c)) return;
      size64_ += 3;
      out_ += "\xA0";
      elem(*c);
    }
    out_ += "\x40";
  }
  void pair(const SPair& p) {
    if (seen(&p)) return;
    size64_ += 3;
    out_ += "\xA0";
    // The list first: a back-reference then follows a list whose tail was
    // shared.
    list(p.b.get(), [&](const ICell& c) { out_ += dataOf(c.head); });
    if (!seen(p.a.get())) {
      size64_ += 1 + static_cast<std::uint32_t>(p.a->v.size() + 8) / 8;
      out_ += dataOf(p.a->v);
    }
  }
  std::map<const void*, std::uint32_t> num_;
  std::uint32_t count_ = 0, size64_ = 0;
  std::string out_;
};

TEST(MarshalSharing, ValuesFromASharingWriter) {
  std::mt19937 rng(1221);
  const std::size_t lengths[] = {0, 1, 3, 40, 300};
  const int ints[] = {0, 5, 63, 64, -1, 200, -40000, 70000};
  int backrefs = 0;
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::shared_ptr<const SStr>> strs;
    for (unsigned i = 0, n = 1 + rng() % 4; i < n; ++i)
      strs.push_back(std::make_shared<const SStr>(
          SStr{std::string(lengths[rng() % 5], static_cast<char>('a' + i))}));
    std::vector<std::shared_ptr<const ICell>> tails{nullptr};
    for (unsigned i = 0, n = 1 + rng() % 6; i < n; ++i)
      tails.push_back(
          std::make_shared<const ICell>(ICell{ints[rng() % 8], tails[rng() % tails.size()]}));
    std::vector<std::shared_ptr<const SPair>> pairs;
    for (unsigned i = 0, n = 1 + rng() % 4; i < n; ++i)
      pairs.push_back(std::make_shared<const SPair>(
          SPair{strs[rng() % strs.size()], tails[rng() % tails.size()]}));
    std::vector<std::shared_ptr<const OCell>> outer{nullptr};
    for (unsigned i = 0, n = rng() % 9; i < n; ++i)
      outer.push_back(std::make_shared<const OCell>(
          OCell{pairs[rng() % pairs.size()], outer[rng() % outer.size()]}));

    Flat want;
    for (const OCell* c = outer.back().get(); c; c = c->tail.get()) {
      std::vector<int> is;
      for (const ICell* i = c->head->b.get(); i; i = i->tail.get()) is.push_back(i->head);
      want.emplace_back(is, c->head->a->v);
    }
    SharingWriter w;
    std::string enc = w.value(outer.back().get());
    backrefs += w.backrefs;
    SCOPED_TRACE(tohex(enc));
    EXPECT_EQ(Marshal::from_string<Flat>(enc), want);
    auto l = Marshal::from_string<Safelist::List<std::pair<Safelist::List<int>, std::string>>>(enc);
    EXPECT_EQ(dataOf(l), dataOf(want));
  }
  EXPECT_GT(backrefs, 1000);
}

}  // namespace
