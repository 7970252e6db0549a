// Error limits per item: when an item's checks start failing, and what
// clears them.
#include "abort.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "model_support.h"
#include "pbase/util.h"

namespace {

// How many of the checks after n failures of the item pass.
bool passes(Putil::ItemId::t id) {
  try {
    Abort::check(id);
    return true;
  } catch (const Util::Transient& e) {
    EXPECT_EQ(e.message(), "Aborted");
    EXPECT_TRUE(Abort::testException(e));
    return false;
  }
}

TEST(Abort, AnItemStopsOnceItHasFailedMaxerrorsTimes) {
  struct Case {
    int maxerrors;
    int failuresBeforeStop;  // checks pass until this many failures were counted
  };
  for (Case c : {Case{1, 1}, Case{3, 3}, Case{0, 0}, Case{-2, 0}}) {
    ModelSupport::PrefsScope prefs({"maxerrors = " + std::to_string(c.maxerrors)});
    Abort::reset();
    const Putil::ItemId::t item = 7, other = 8;
    for (int failures = 0; failures <= 4; failures++) {
      EXPECT_EQ(passes(item), failures < c.failuresBeforeStop)
          << "maxerrors " << c.maxerrors << ", " << failures << " failures";
      Abort::file(item);
    }
    // Another item's count is its own; one never counted passes while the
    // limit is above 0.
    EXPECT_EQ(passes(other), c.maxerrors > 0);
    Abort::reset();
    EXPECT_EQ(passes(item), c.maxerrors > 0) << "reset clears the counts";
  }
}

TEST(Abort, AbortingEverythingStopsEveryItemUntilReset) {
  ModelSupport::PrefsScope prefs({"maxerrors = 5"});
  Abort::reset();
  Abort::all();
  EXPECT_FALSE(passes(1));
  EXPECT_FALSE(passes(2));
  Abort::reset();
  EXPECT_TRUE(passes(1));
}

TEST(Abort, OnlyItsOwnFailureIsRecognized) {
  EXPECT_TRUE(Abort::testException(std::make_exception_ptr(Util::Transient("Aborted"))));
  EXPECT_FALSE(Abort::testException(std::make_exception_ptr(Util::Transient("Aborted!"))));
  EXPECT_FALSE(Abort::testException(std::make_exception_ptr(Util::Fatal("Aborted"))));
  EXPECT_FALSE(Abort::testException(std::make_exception_ptr(std::runtime_error("Aborted"))));
  EXPECT_FALSE(Abort::testException(std::exception_ptr()));
}

}  // namespace
