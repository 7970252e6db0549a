// The main window's texts and decisions that need no display: the title and
// profile label, the direction labels, the column titles and list height,
// the icon and colour of each action, the status and progress texts, the
// remaining time and rates, and the statistics' graphs and sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model_support.h"
#include "recon_support.h"
#include "uigtk2.h"

namespace {

using Uigtk2::iconChoice;
using Uigtk2::picture;
using UK = Uicommon::actionKind;

// A difference item with the given directions and replica kinds.
Common::reconItem difference(Common::direction dir, Common::direction proposed,
                             Fileinfo::typ t1 = Fileinfo::typ::FILE,
                             Fileinfo::typ t2 = Fileinfo::typ::FILE) {
  Common::difference d;
  d.rc1.typ = t1;
  d.rc2.typ = t2;
  d.direction = dir;
  d.defaultDirection = proposed;
  return {Path::fromString("p"), Path::fromString("p"), Common::Different{d}};
}

Common::reconItem problem() {
  return {Path::fromString("p"), Path::fromString("p"), Common::Problem{"broken"}};
}

}  // namespace

TEST(Uigtk2WindowTexts, TitleAndProfileLabel) {
  struct Case {
    std::string profile, label, title, shown;
  };
  const std::vector<Case> cases = {
      {"", "", "Parivo", "No profile"},
      {"", "work", "Parivo", "No profile"},
      {"default", "work", "Parivo [work]", "Profile: work"},
      {"default", "", "Parivo [default]", "Profile: default"},
      {"home", "", "Parivo [home]", "Profile: home"},
      {"home", "work", "Parivo [home (work)]", "Profile: home (work)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile + "/" + c.label);
    EXPECT_EQ(Uigtk2::profileTitle(c.profile, c.label),
              (Uigtk2::profileTexts{c.title, c.shown}));
  }
}

TEST(Uigtk2WindowTexts, DirectionItemsNameTheHostsOnlyWhenTheyDiffer) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Uigtk2::directionLabels("", ""),
            (P{"Propagate Left to Right", "Propagate Right to Left"}));
  EXPECT_EQ(Uigtk2::directionLabels("local", "local"),
            (P{"Propagate Left to Right", "Propagate Right to Left"}));
  EXPECT_EQ(Uigtk2::directionLabels("local", "remotehost"),
            (P{"Propagate from local to remotehost", "Propagate from remotehost to local"}));
}

TEST(Uigtk2WindowTexts, ColumnTitlesAndListHeight) {
  // Two 12-character fields, the second at offset 15.
  std::string header = "left root      right root     ";
  EXPECT_EQ(Uigtk2::columnTitles(header),
            (std::vector<std::string>{" left root    ", "  Action  ", " right root   ",
                                      "  Status  ", " Path"}));
  EXPECT_EQ(Uigtk2::columnTitles(std::string(34, ' ')),
            (std::vector<std::string>{std::string(14, ' '), "  Action  ", std::string(14, ' '),
                                      "  Status  ", " Path"}));
  // A line of 13 pixels (ascent and descent in Pango units), `height` 15:
  // 16 lines of 14 pixels and the margin.
  EXPECT_EQ(Uigtk2::listHeight(10 * 1024, 3 * 1024, 15), 234);
  // A line height that is not a whole number of pixels is rounded up.
  EXPECT_EQ(Uigtk2::listHeight(10 * 1024, 3 * 1024 + 1, 15), (14 + 1) * 16 + 10);
  EXPECT_EQ(Uigtk2::listHeight(10 * 1024, 3 * 1024, 0), 14 + 10);
}

// Every action's picture and colour, as proposed and after the user
// changed the direction.
TEST(Uigtk2WindowTexts, IconAndColourOfEachAction) {
  struct Case {
    Uicommon::action a;
    iconChoice proposed, changed;
  };
  const std::string blue = "8888FF";
  const std::vector<Case> cases = {
      {{UK::AError, false}, {picture::Failure, ""}, {picture::Failure, ""}},
      {{UK::AMerge, false}, {picture::Merge, "00dd00"}, {picture::Merge, blue}},
      {{UK::ASkip, false}, {picture::Ignore, "ff2040"}, {picture::Ignore, blue}},
      {{UK::ALtoR, false}, {picture::RightArrow, "00dd00"}, {picture::RightArrow, blue}},
      {{UK::ALtoR, true}, {picture::RightArrow, "ff9303"}, {picture::RightArrow, blue}},
      {{UK::ARtoL, false}, {picture::LeftArrow, "00dd00"}, {picture::LeftArrow, blue}},
      {{UK::ARtoL, true}, {picture::LeftArrow, "ff9303"}, {picture::LeftArrow, blue}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Uicommon::action2niceString(c.a) + (c.a.partial ? " partial" : ""));
    EXPECT_EQ(Uigtk2::actionIcon(c.a, false), c.proposed);
    EXPECT_EQ(Uigtk2::actionIcon(c.a, true), c.changed);
  }
  using D = Common::direction;
  // Changed: a difference whose direction is not the proposed one; a
  // problem never is.
  EXPECT_FALSE(Uigtk2::directionChanged(difference(D::Replica1ToReplica2, D::Replica1ToReplica2)));
  EXPECT_TRUE(Uigtk2::directionChanged(difference(D::Replica2ToReplica1, D::Replica1ToReplica2)));
  EXPECT_TRUE(Uigtk2::directionChanged(difference(D::Conflict, D::Merge)));
  EXPECT_FALSE(Uigtk2::directionChanged(problem()));
}

TEST(Uigtk2WindowTexts, StatusColumnOfAnItem) {
  using D = Common::direction;
  auto item = [](Common::reconItem ri, std::optional<Uigtk2::itemOutcome> o) {
    Uigtk2::itemState it;
    it.reconItem = std::move(ri);
    it.outcome = std::move(o);
    return it;
  };
  Uigtk2::itemOutcome ok{true, "", std::nullopt}, bad{false, "disk full", std::nullopt};
  auto copy = difference(D::Replica1ToReplica2, D::Replica1ToReplica2);
  EXPECT_EQ(Uigtk2::statusOf(item(copy, std::nullopt)), 0);
  EXPECT_EQ(Uigtk2::statusOf(item(copy, ok)), 1);
  EXPECT_EQ(Uigtk2::statusOf(item(copy, bad)), 2);
  // Skipped items and problems keep the blank.
  EXPECT_EQ(Uigtk2::statusOf(item(difference(D::Conflict, D::Conflict), ok)), 0);
  EXPECT_EQ(Uigtk2::statusOf(item(problem(), bad)), 0);

  struct Progress {
    Putil::Filesize::t transferred, toTransfer;
    bool debugging;
    std::string text;
  };
  const std::vector<Progress> cases = {
      {0, 100, false, "start "},  {10, 0, false, "start "},   {0, 0, false, "start "},
      {50, 100, false, " 50%"},   {100, 100, false, "100%"},  {1, 3, false, " 33%"},
      {50, 100, true, "dbg/ 50%"}, {0, 100, true, "dbg/start "},
  };
  for (const Progress& p : cases) {
    SCOPED_TRACE(std::to_string(p.transferred) + " of " + std::to_string(p.toTransfer));
    Uigtk2::itemState it = item(copy, std::nullopt);
    it.transferred = p.transferred;
    it.toTransfer = p.toTransfer;
    EXPECT_EQ(Uigtk2::itemProgressText(it, p.debugging, "dbg"), p.text);
  }
}

TEST(Uigtk2WindowTexts, StatusLineAndRemainingTime) {
  EXPECT_EQ(Uigtk2::formatStatus("Propagating", "file"),
            "Propagating" + std::string(30 - 11, ' ') + "file");
  // The two blanks after the major part count toward the 30.
  EXPECT_EQ(Uigtk2::formatStatus(std::string(28, 'x'), "m"), std::string(28, 'x') + "  m");
  EXPECT_EQ(Uigtk2::formatStatus(std::string(40, 'x'), "m"), std::string(40, 'x') + "  m");

  struct Case {
    double elapsed, percent;
    std::string text;
  };
  const std::vector<Case> cases = {
      {30.0, 75.0, "00:10 remaining"},   {30.0, 100.0, "00:00 remaining"},
      {30.0, 150.0, "00:00 remaining"},  {60.0, 50.0, "01:00 remaining"},
      {7200.0, 50.0, "120:00 remaining"}, {1.0, 40.0, "00:02 remaining"},  // 1.5 rounds up
      {0.2, 99.9, "00:00 remaining"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.elapsed) + " s, " + std::to_string(c.percent) + " %");
    EXPECT_EQ(Uigtk2::remainingText(c.elapsed, c.percent), c.text);
  }
  // The rate estimate follows new bytes with the weight 0.64 per second of
  // the old estimate.
  EXPECT_DOUBLE_EQ(Uigtk2::smoothRate(0.0, 1000.0, 1.0), 1000.0 * 0.36);
  EXPECT_DOUBLE_EQ(Uigtk2::smoothRate(500.0, 0.0, 1.0), 500.0 * 0.64);
  EXPECT_NEAR(Uigtk2::smoothRate(0.0, 500.0, 0.5), 500.0 * (1 - std::sqrt(0.64)) / 0.5, 1e-9);
}

TEST(Uigtk2WindowTexts, RatesAndByteCountsAtTheirEdges) {
  struct Case {
    double v;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0.0, " "},
      {99.0, " "},
      {100.0, "0.10 KiB/s"},
      {990.0, "0.99 KiB/s"},
      {991.0, "1.0 KiB/s"},
      {9900.0, "9.9 KiB/s"},
      {9901.0, "10 KiB/s"},
      {999000.0, "999 KiB/s"},
      {999001.0, "1.0 MiB/s"},
      {9900000.0, "9.9 MiB/s"},
      {9900001.0, "10 MiB/s"},
      {-5.0, " "},
      {std::numeric_limits<double>::quiet_NaN(), " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(Uigtk2::rate2str(c.v), c.text);
  }
  EXPECT_EQ(Uigtk2::kib2str(1234.0), "1234 B");
  EXPECT_EQ(Uigtk2::kib2str(0.0), "0 B");
  EXPECT_EQ(Uigtk2::kib2str(1234.6), "1235 B");
}

TEST(Uigtk2Statistics, GraphScaleFollowsTheLargestSample) {
  struct Case {
    double largest, scale;
  };
  for (const Case& c : std::vector<Case>{{0.0, 1.0}, {1.0, 1.0}, {1.2, 1.5}, {3.0, 3.375}}) {
    SCOPED_TRACE(c.largest);
    Uigtk2::statsGraph g(4, 50);
    g.push(c.largest);
    g.rescale();
    EXPECT_DOUBLE_EQ(g.scale(), c.scale);
  }
  Uigtk2::statsGraph g(4, 50);
  // Inactive (the window hidden): samples are recorded, nothing is drawn.
  EXPECT_EQ(g.push(3.0), Uigtk2::statsGraph::drawing::None);
  g.active = true;
  g.rescale();
  EXPECT_DOUBLE_EQ(g.scale(), 3.375);
  // A sample below the scale scrolls; one above it rescales.
  EXPECT_EQ(g.push(2.0), Uigtk2::statsGraph::drawing::Scroll);
  EXPECT_EQ(g.push(5.0), Uigtk2::statsGraph::drawing::Redraw);
  EXPECT_DOUBLE_EQ(g.scale(), 5.0625);
  EXPECT_DOUBLE_EQ(g.max(), 5.0);
  // The largest sample leaves the window: the largest is looked for anew,
  // and a largest below two thirds of the scale (and above 1.0) rescales.
  EXPECT_EQ(g.push(1.2), Uigtk2::statsGraph::drawing::Scroll);
  EXPECT_EQ(g.data(), (std::vector<double>{3.0, 2.0, 5.0, 1.2}));
  EXPECT_EQ(g.push(0.0), Uigtk2::statsGraph::drawing::Scroll);  // 3.0 leaves: 5.0 stays largest
  EXPECT_EQ(g.push(0.0), Uigtk2::statsGraph::drawing::Scroll);
  EXPECT_EQ(g.push(0.0), Uigtk2::statsGraph::drawing::Redraw);  // 5.0 leaves: 1.2 is largest
  EXPECT_DOUBLE_EQ(g.max(), 1.2);
  EXPECT_DOUBLE_EQ(g.scale(), 1.5);
  // Heights at the scale, and the grey ramp between two heights.
  EXPECT_EQ(g.scaleOf(1.5), 50);
  EXPECT_EQ(g.scaleOf(0.75), 25);
  EXPECT_EQ(g.scaleOf(0.01), 0);
  EXPECT_EQ(Uigtk2::statsGraph::rampGrey(10, 10, 20), 0);
  EXPECT_EQ(Uigtk2::statsGraph::rampGrey(15, 10, 20), 28672);  // 32767 rounded down
  EXPECT_EQ(Uigtk2::statsGraph::rampGrey(20, 10, 20), 61440);  // rounded down to 4096s
}

// The sampling's states: stopped, running until stopped, and ten more
// samples after a stop; and the rates it computes from the byte counters.
TEST(Uigtk2Statistics, SamplingStartsStopsAndFinishes) {
  Uigtk2::statsSampler s;
  double sent = 1000.0, received = 0.0;
  s.sent = [&] { return sent; };
  s.received = [&] { return received; };
  std::vector<std::pair<int, double>> pushed;
  auto push = [&](int i, double v) { pushed.emplace_back(i, v); };

  EXPECT_TRUE(s.start()) << "a stopped sampler needs a timeout";
  EXPECT_EQ(s.countdown, -1);
  EXPECT_EQ(s.lastSent, 1000.0);
  EXPECT_FALSE(s.start()) << "a running sampler has its timeout";
  sent += 500.0;  // 500 bytes in half a second
  received += 100.0;
  EXPECT_TRUE(s.sample(push));
  EXPECT_DOUBLE_EQ(s.graphSendRate, 0.5 * 1000.0);
  EXPECT_DOUBLE_EQ(s.tableSendRate, 0.2 * 1000.0);
  EXPECT_DOUBLE_EQ(s.tableReceiveRate, 0.2 * 200.0);
  EXPECT_EQ(pushed, (std::vector<std::pair<int, double>>{{0, 500.0}, {1, 100.0}}));
  std::vector<std::string> table = Uigtk2::statsTable(s, 10.0, 20.0);
  EXPECT_EQ(table, (std::vector<std::string>{" ", "0.20 KiB/s", "0.24 KiB/s", "100 B", "1500 B",
                                             "1600 B", "10 B", "20 B", "30 B"}));

  s.stop();
  EXPECT_EQ(s.countdown, 10);
  for (int i = 0; i < 9; i++) EXPECT_TRUE(s.sample(push)) << i;
  EXPECT_GT(s.tableSendRate, 0.0);
  // A stop while finishing starts the ten samples anew; a start returns to
  // running without a second timeout.
  s.stop();
  EXPECT_EQ(s.countdown, 10);
  EXPECT_FALSE(s.start());
  EXPECT_EQ(s.countdown, -1);
  s.stop();
  for (int i = 0; i < 9; i++) EXPECT_TRUE(s.sample(push));
  EXPECT_FALSE(s.sample(push)) << "the tenth sample after the stop ends the timeout";
  EXPECT_EQ(s.countdown, 0);
  EXPECT_EQ(s.tableSendRate, 0.0);
  EXPECT_EQ(s.tableReceiveRate, 0.0);
  EXPECT_EQ(Uigtk2::statsTable(s, 0.0, 0.0)[0], " ");

  // Stopping a stopped sampler does nothing: the next start adds its
  // timeout again (sampling does not end for good).
  s.stop();
  EXPECT_EQ(s.countdown, 0);
  EXPECT_TRUE(s.start());
}

// Two local replicas: nothing crosses a connection, every rate is blank
// and every count 0 B.
TEST(Uigtk2Statistics, ALocalSynchronizationShowsBlankRatesAndZeroBytes) {
  Uigtk2::statsSampler s;
  ASSERT_TRUE(s.start());
  for (int i = 0; i < 3; i++) s.sample([](int, double) {});
  EXPECT_EQ(Uigtk2::statsTable(s, 0.0, 0.0),
            (std::vector<std::string>{" ", " ", " ", "0 B", "0 B", "0 B", "0 B", "0 B", "0 B"}));
}
