// Copy hints: what is recorded, what replaces it, what is never recorded.
#include "xferhint.h"

#include <gtest/gtest.h>

#include <string>

#include "fingerprint.h"
#include "fspath.h"
#include "os.h"
#include "path.h"
#include "pbase/prefs.h"
#include "system/digest.h"
#include "system/failure.h"

namespace {

// Builds the key the tests record under. An empty fork becomes the dummy fingerprint instead of
// the digest of an empty string, so contents("x") means data with no fork.
Os::fullfingerprint contents(const std::string& data, const std::string& fork = "") {
  return {Fingerprint::ofDigest(Digest::string(data)),
          fork.empty() ? Fingerprint::dummy() : Fingerprint::ofDigest(Digest::string(fork))};
}

// Hints outlive a single test and the fixture does not clear them. Each test therefore uses
// strings of its own, and a new test that reuses one could find an entry left by an earlier test.
class XferhintTest : public ::testing::Test {
 protected:
  void SetUp() override { Prefs::set(Xferhint::xferbycopying(), true); }
  // Runs even when a test stops early with the preference off, so the change cannot leak into
  // later tests.
  void TearDown() override { Prefs::set(Xferhint::xferbycopying(), true); }
  const Fspath::t root = Fspath::localString2fspath("/replica/one");
  const Fspath::t root2 = Fspath::localString2fspath("/replica/two");
};

TEST_F(XferhintTest, LastLocationRecordedWins) {
  auto fp = contents("last location wins");
  EXPECT_FALSE(Xferhint::lookup(fp));
  Xferhint::insertEntry(root, Path::fromString("a/first"), fp);
  Xferhint::insertEntry(root2, Path::fromString("b/second"), fp);
  auto hit = Xferhint::lookup(fp);
  // Ends the test here on a miss, since the lines below dereference hit.
  ASSERT_TRUE(hit);
  EXPECT_EQ(std::get<0>(*hit), root2);
  EXPECT_EQ(Path::toString(std::get<1>(*hit)), "b/second");
  EXPECT_EQ(std::get<2>(*hit).fp, fp);
}

// Entries share their root's text: each still names its own root, also
// after a clear has forgotten the roots seen so far.
TEST_F(XferhintTest, EachEntryKeepsItsOwnRoot) {
  auto a = contents("in one"), b = contents("in two"), c = contents("in one again");
  // Round 0 puts a and c under root and b under root2; round 1 swaps them. A root remembered
  // wrongly across the clear would then show up as a mismatch in round 1.
  for (int round = 0; round < 2; round++) {
    Xferhint::insertEntry(round == 0 ? root : root2, Path::fromString("a"), a);
    Xferhint::insertEntry(round == 0 ? root2 : root, Path::fromString("b"), b);
    Xferhint::insertEntry(round == 0 ? root : root2, Path::fromString("c"), c);
    EXPECT_EQ(std::get<0>(*Xferhint::lookup(a)), round == 0 ? root : root2);
    EXPECT_EQ(std::get<0>(*Xferhint::lookup(b)), round == 0 ? root2 : root);
    EXPECT_EQ(std::get<0>(*Xferhint::lookup(c)), round == 0 ? root : root2);
    EXPECT_EQ(Path::toString(std::get<1>(*Xferhint::lookup(b))), "b");
    Xferhint::clear();
  }
}

TEST_F(XferhintTest, ResourceForkIsPartOfTheContents) {
  auto plain = contents("same data"), forked = contents("same data", "a fork");
  Xferhint::insertEntry(root, Path::fromString("plain"), plain);
  // Must come before forked is recorded. Both keys have the same data fingerprint, so a match on
  // data alone would wrongly hit here.
  EXPECT_FALSE(Xferhint::lookup(forked));
  Xferhint::insertEntry(root, Path::fromString("forked"), forked);
  EXPECT_EQ(Path::toString(std::get<1>(*Xferhint::lookup(plain))), "plain");
  EXPECT_EQ(Path::toString(std::get<1>(*Xferhint::lookup(forked))), "forked");
}

TEST_F(XferhintTest, ClearForgetsEveryEntry) {
  auto a = contents("one client's file"), b = contents("another of its files");
  Xferhint::insertEntry(root, Path::fromString("a"), a);
  Xferhint::insertEntry(root2, Path::fromString("b"), b);
  Xferhint::clear();
  EXPECT_FALSE(Xferhint::lookup(a));
  EXPECT_FALSE(Xferhint::lookup(b));
}

TEST_F(XferhintTest, DeleteForgetsTheEntry) {
  auto fp = contents("to be deleted");
  Xferhint::insertEntry(root, Path::fromString("d"), fp);
  auto hit = Xferhint::lookup(fp);
  ASSERT_TRUE(hit);
  Xferhint::deleteEntry(std::get<2>(*hit));
  EXPECT_FALSE(Xferhint::lookup(fp));
  // A second deletion, or one of contents never recorded, does nothing.
  Xferhint::deleteEntry(std::get<2>(*hit));
  // A handle can be built straight from a fingerprint, without a lookup first.
  Xferhint::deleteEntry(Xferhint::handle{contents("never recorded")});
}

TEST_F(XferhintTest, NothingRecordedWhileOff) {
  auto fp = contents("recorded while off");
  Prefs::set(Xferhint::xferbycopying(), false);
  Xferhint::insertEntry(root, Path::fromString("off"), fp);
  // Looking up while off is the caller's bug.
  EXPECT_THROW(Xferhint::lookup(fp), Failure::AssertionFailure);
  Prefs::set(Xferhint::xferbycopying(), true);
  // The preference has to be on again before this lookup, which would otherwise throw. The miss
  // shows that the insert was dropped, not merely hidden while off.
  EXPECT_FALSE(Xferhint::lookup(fp));
}

TEST_F(XferhintTest, PseudoFingerprintsNeverRecorded) {
  Path::t p = Path::fromString("fast/checked");
  Os::fullfingerprint fp{Fingerprint::pseudo(p, 1234), Fingerprint::dummy()};
  // Checks the premise: with an ordinary fingerprint the miss below would prove nothing about
  // pseudo ones.
  ASSERT_TRUE(Fingerprint::ispseudo(fp.data));
  Xferhint::insertEntry(root, p, fp);
  EXPECT_FALSE(Xferhint::lookup(fp));
}

TEST_F(XferhintTest, Preference) {
  // Reads the default because SetUp has already set the current value to true.
  EXPECT_TRUE(Prefs::readDefault(Xferhint::xferbycopying()));
}

}  // namespace
