#include "pbase/proplist.h"

#include <gtest/gtest.h>

#include "pbase/util.h"

namespace {

TEST(Proplist, KeysAreRegisteredOnce) {
  auto k = Proplist::register_<int>("test-once");
  (void)k;
  try {
    Proplist::register_<std::string>("test-once");
    FAIL();
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.message(), "Property lists: test-once already registered!");
  }
}

TEST(Proplist, AddAndFindWithoutChangingTheOriginal) {
  static const auto n = Proplist::register_<int>("test-n");
  static const auto s = Proplist::register_<std::string>("test-s");
  Proplist::t empty = Proplist::empty();
  Proplist::t a = Proplist::add(n, 1, empty);
  Proplist::t b = Proplist::add(s, std::string("x"), Proplist::add(n, 2, a));
  EXPECT_EQ(Proplist::find(n, a), 1);
  EXPECT_EQ(Proplist::find(n, b), 2);
  EXPECT_EQ(Proplist::find(s, b), "x");
  EXPECT_THROW(Proplist::find(s, a), Failure::NotFound);
  EXPECT_THROW(Proplist::find(n, empty), Failure::NotFound);
}

}  // namespace
