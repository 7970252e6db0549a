// The window's logic that needs no display: the throttling of GTK's event
// processing (a fake clock and pump), the tick thread, the busy flag, the
// pending exit of the callback guard, and the conversions of texts for
// display.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uigtk2.h"
#include "lwt/lwt_unix.h"
#include "model_support.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "unicode.h"

namespace {

// A clock the test sets and a pump that counts its calls and dispatches as
// many events as it is given.
struct FakeSync {
  double now = 100.0;
  int pumped = 0;     // calls of the pump
  int pending = 0;    // events it still has to dispatch
  int hookRuns = 0;
  std::vector<std::string> order;
  Uigtk2::SyncSources saved;
  FakeSync() {
    saved = Uigtk2::replaceSyncSources({[this] { return now; },
                                        [this] {
                                          pumped++;
                                          order.push_back("pump");
                                          if (pending == 0) return false;
                                          pending--;
                                          return true;
                                        }});
    Uigtk2::setSyncHook([this] {
      hookRuns++;
      order.push_back("hook");
    });
  }
  ~FakeSync() {
    Uigtk2::setSyncHook(std::nullopt);
    Uigtk2::replaceSyncSources(saved);
  }
};

// Captures the status line.
struct StatusCapture {
  std::vector<std::string> lines;
  StatusCapture() {
    Trace::setStatusFormatter([](const std::string& major, const std::string&) { return major; });
    Trace::setMessageDisplayer([this](const std::string& s) { lines.push_back(s); });
  }
  ~StatusCapture() {
    Trace::setStatusFormatter(Trace::defaultStatusFormatter);
    Trace::setMessageDisplayer(Trace::defaultMessageDisplayer);
  }
};

}  // namespace

TEST(Uigtk2Sync, EventsAreProcessedAtMostEveryFiftyMillisecondsUnlessForced) {
  FakeSync f;
  struct Call {
    double at;
    bool forced;
    bool processes;
  };
  // Times after the first call, which always processes (never synced).
  const Call calls[] = {
      {0.0, false, true},     // the first sync
      {0.01, false, false},   // 0.01 s later: nothing, not even the hook
      {0.01, true, true},     // forced: always
      {0.05, false, false},   // exactly 0.05 s after the last: not more than
      {0.061, false, true},   // more than 0.05 s after the last
      {0.07, false, false},
      {0.2, false, true},
  };
  int expectedPumps = 0, expectedHooks = 0;
  for (const auto& c : calls) {
    SCOPED_TRACE(testing::Message() << "at " << c.at << (c.forced ? " forced" : ""));
    f.now = 100.0 + c.at;
    Uigtk2::gtk_sync(c.forced);
    if (c.processes) expectedPumps++, expectedHooks++;
    EXPECT_EQ(f.pumped, expectedPumps);
    EXPECT_EQ(f.hookRuns, expectedHooks);
  }
}

TEST(Uigtk2Sync, TheHookRunsFirstAndThePumpRunsUntilNothingIsPending) {
  FakeSync f;
  f.pending = 3;
  Uigtk2::gtk_sync(true);
  EXPECT_EQ(f.order, (std::vector<std::string>{"hook", "pump", "pump", "pump", "pump"}));
}

TEST(Uigtk2Sync, TheTickKeepsGtkAliveWhileTheEventLoopRuns) {
  FakeSync f;
  // The real clock: the tick forces a sync every 0.05 s of loop time.
  Uigtk2::replaceSyncSources({[] { return Util::time(); }, [&f] {
                                f.pumped++;
                                return false;
                              }});
  auto t = Uigtk2::tick();
  EXPECT_EQ(f.pumped, 1) << "the first sync runs at once";
  auto pause = Lwt_unix::sleep(0.3);
  Lwt_unix::run(pause);
  EXPECT_GE(f.pumped, 2) << "the tick did not force a sync while the loop ran";
  // An exit request ends the tick at its next turn.
  Uigtk2::guarded([] { throw Util::ExitRequest{0}; });
  auto wait = Lwt_unix::sleep(0.1);
  Lwt_unix::run(wait);
  EXPECT_TRUE(t.isFailed() || t.isReturned());
}

TEST(Uigtk2Busy, ASecondCommandIsRefusedWhileOneRuns) {
  StatusCapture status;
  int outer = 0, inner = 0;
  EXPECT_FALSE(Uigtk2::busy());
  Uigtk2::getLock([&] {
    outer++;
    EXPECT_TRUE(Uigtk2::busy());
    // What a nested GTK callback would do.
    Uigtk2::getLock([&] { inner++; });
  });
  EXPECT_EQ(outer, 1);
  EXPECT_EQ(inner, 0);
  EXPECT_EQ(status.lines, (std::vector<std::string>{"Synchronizer is busy, please wait.."}));
  EXPECT_FALSE(Uigtk2::busy());
  // A failing command leaves the flag clear as well.
  EXPECT_THROW(Uigtk2::getLock([] { throw Util::Transient("x"); }), Util::Transient);
  EXPECT_FALSE(Uigtk2::busy());
  Uigtk2::getLock([&] { inner++; });
  EXPECT_EQ(inner, 1);
}

TEST(Uigtk2Busy, TheCurrentRowIsTheOnlySelectedRow) {
  const std::pair<std::set<int>, std::optional<int>> cases[] = {
      {{}, std::nullopt}, {{4}, 4}, {{0}, 0}, {{1, 2}, std::nullopt}};
  for (const auto& [rows, current] : cases) {
    Uigtk2::selectedRows() = rows;
    EXPECT_EQ(Uigtk2::currentRow(), current);
  }
  Uigtk2::selectedRows().clear();
}

// Below a GTK callback an exit request cannot be thrown: it waits, and the
// first one wins.
TEST(Uigtk2Guard, AnExitRequestInACallbackBecomesThePendingExit) {
  FakeSync f;
  EXPECT_FALSE(Uigtk2::pendingExit());
  Uigtk2::guarded([] { throw Util::ExitRequest{0}; });
  EXPECT_EQ(Uigtk2::pendingExit(), 0);
  Uigtk2::guarded([] { throw Util::ExitRequest{1}; });
  EXPECT_EQ(Uigtk2::pendingExit(), 0);
  // Back in C++ code that called into GTK it is thrown again.
  try {
    Uigtk2::gtk_sync(true);
    ADD_FAILURE() << "gtk_sync went on";
  } catch (const Util::ExitRequest& e) {
    EXPECT_EQ(e.code, 0);
  }
}

// A failure before GTK could be started cannot be shown in a dialog: it
// goes to standard error and the program ends with status 1.
TEST(Uigtk2Guard, AFailureWithoutGtkEndsWithStatusOne) {
  ASSERT_FALSE(Uigtk2::displayAvailable());
  Uigtk2::guarded([] { throw Util::Fatal("Profile nope does not exist"); });
  EXPECT_EQ(Uigtk2::pendingExit(), 1);
}

TEST(Uigtk2Guard, WithoutADisplayTheFatalErrorGoesToStandardError) {
  try {
    Uigtk2::fatalError("no window");
    ADD_FAILURE() << "fatalError returned";
  } catch (const Util::ExitRequest& e) {
    EXPECT_EQ(e.code, 1);
  }
}

TEST(Uigtk2Text, TranscodeDocMapsBytesByTheWindowsCodePage) {
  // The table's own cases.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(1, '\0'), " "},
      {"\x80", "\xE2\x82\xAC"},
      {"\x81", "\xE1\x88\xB4"},
      {"\x8D\x8F\x90\x9D", "\xE1\x88\xB4\xE1\x88\xB4\xE1\x88\xB4\xE1\x88\xB4"},
      {"plain text\n", "plain text\n"},
      {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
      {"\xFF", "\xC3\xBF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Uigtk2::transcodeDoc(in), out);
  // Every other byte as the system's converter reads Windows-1252.
  for (int b = 1; b < 256; b++) {
    if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) continue;
    char in = static_cast<char>(b);
    gsize written = 0;
    gchar* r = g_convert(&in, 1, "UTF-8", "WINDOWS-1252", nullptr, &written, nullptr);
    ASSERT_NE(r, nullptr) << b;
    EXPECT_EQ(Uigtk2::transcodeDoc(std::string(1, in)), std::string(r, written)) << "byte " << b;
    g_free(r);
  }
}

TEST(Uigtk2Text, TranscodeProtectsUnicodeNamesAndConvertsOthersFromTheLocale) {
  {
    ModelSupport::PrefsScope p({"unicodeEnc = true"});
    for (std::string s : {"caf\xC3\xA9", "bad \xFF byte", "plain"})
      EXPECT_EQ(Uigtk2::transcode(s), Unicode::protect(s));
  }
  ModelSupport::PrefsScope p({"unicodeEnc = false"});
  // The test runs in the C locale: ASCII passes, and a byte the locale's
  // character set cannot convert is shown protected, never as a failure.
  EXPECT_EQ(Uigtk2::transcode("plain"), "plain");
  EXPECT_EQ(Uigtk2::transcode("bad \xFF byte"), Unicode::protect("bad \xFF byte"));
}

TEST(Uigtk2Text, FileNamesOnAWindowsHostUseTheWindowsTable) {
  ModelSupport::PrefsScope p({"unicodeEnc = false"});
  ModelSupport::OsTypeScope win(Util::OsType::Win32, false);
  EXPECT_EQ(Uigtk2::transcodeFilename("\x80 \xE9"), "\xE2\x82\xAC \xC3\xA9");
}

TEST(Uigtk2Text, MarkupIsEscapedInsideTheBoldHeading) {
  EXPECT_EQ(Uigtk2::escapeMarkup("a<b>&'\""), "a&lt;b&gt;&amp;&apos;&quot;");
  EXPECT_EQ(Uigtk2::primaryText("Fatal <error>"),
            "<span weight=\"bold\" size=\"larger\">Fatal &lt;error&gt;</span>");
}

TEST(Uigtk2Start, TheTextInterfaceRunsWhereNoWindowCanOpen) {
  // DISPLAY is empty for this test; Text is asked for in the second case.
  std::vector<Uicommon::interface> asked;
  auto saved = Uigtk2::links().textStart;
  Uigtk2::links().textStart = [&](Uicommon::interface i) {
    asked.push_back(i);
    throw Util::ExitRequest{7};
  };
  for (auto i : {Uicommon::interface::Graphic, Uicommon::interface::Text}) {
    try {
      Uigtk2::start(i);
    } catch (const Util::ExitRequest& e) {
      EXPECT_EQ(e.code, 7);
    }
  }
  Uigtk2::links().textStart = saved;
  EXPECT_EQ(asked, (std::vector<Uicommon::interface>{Uicommon::interface::Text,
                                                      Uicommon::interface::Text}));
}

TEST(Uigtk2Start, AWindowsHostAlwaysHasADisplay) {
  EXPECT_FALSE(Uigtk2::displayAvailable());
  ModelSupport::OsTypeScope win(Util::OsType::Win32, false);
  EXPECT_TRUE(Uigtk2::displayAvailable());
}
