// Failure conversions, finalization, hooks and the text helpers of Util.
#include "pbase/util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "system/failure.h"
#include "system/system.h"
#include "test_support.h"

namespace {

// The categories of the debug traces emitted; tracing is off, so the thunks
// never run (their texts are checked where the console can be captured).
std::vector<std::string>& traced() {
  // Built on first use and kept until the process ends, so the debug printer installed below can
  // still write to it after a fixture object is gone.
  static std::vector<std::string> v;
  return v;
}

// Swaps the debug hooks of Util for a recorder, so a test can count the traces a conversion makes.
// The recorder notes the category and does not call the function that would print the text.
class UtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check is a global of Util. It is kept here and put back in TearDown, so that other tests
    // find the one they started with.
    saved_ = Util::detail::gDebugEnabled;
    Util::setDebugEnabled(nullptr);  // the printer sees every category
    Util::setDebugPrinter(
        [](const std::string& cat, const std::function<void()>&) { traced().push_back(cat); });
    traced().clear();
  }
  void TearDown() override { Util::setDebugEnabled(saved_); }
  Util::detail::DebugEnabled saved_ = nullptr;
};

// What came out of a call: the failure's class and its text.
struct Outcome {
  std::string kind;
  std::string text;
  // Compares both members, so an outcome with the right text but the wrong class still differs.
  bool operator==(const Outcome&) const = default;
};
// Lets gtest print a mismatch as, say, Fatal("f") instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Outcome& r) {
  return o << r.kind << "(\"" << r.text << "\")";
}

// Turns the way a call ends into a value that can be compared. The named classes come before
// std::runtime_error, so one that derives from it is still reported under its own name. A failure
// that matches no handler goes on to the caller. The result of f, if it has one, is discarded.
template <typename F>
Outcome outcomeOf(F&& f) {
  try {
    f();
    return {"returned", ""};
  } catch (const Util::Fatal& e) {
    return {"Fatal", e.message()};
  } catch (const Util::Transient& e) {
    return {"Transient", e.message()};
  } catch (const Failure::InvalidArgument& e) {
    return {"InvalidArgument", e.message()};
  } catch (const Failure::EndOfFile&) {
    // The text is left out for the classes where the tests care about the kind alone.
    return {"EndOfFile", ""};
  } catch (const Failure::Interrupted&) {
    return {"Interrupted", ""};
  } catch (const Failure::AssertionFailure&) {
    return {"AssertionFailure", ""};
  } catch (const std::runtime_error& e) {
    return {"runtime_error", e.what()};
  }
}

// The kind is derived from the platform's own error number, as it would be for a failed call.
Failure::SyscallError enoent() {
  return Failure::SyscallError(Failure::fromSystemCode(ENOENT), "open", "/x");
}
// The kind is Unknown and the raw number 1234 goes along with it; encodeException adds that number
// to its text, which a listed kind such as the one above does not get.
Failure::SyscallError unlisted() {
  return Failure::SyscallError(Failure::Error{Failure::ErrorKind::Unknown, 1234}, "open", "/x");
}

// One failure with the outcome expected from each of the four ways to convert it.
struct ConversionCase {
  const char* name;
  // A pointer to the exception can be thrown again as often as needed, so the same failure goes
  // through all four conversions.
  std::exception_ptr failure;
  // Expected under convertUnixErrorsToFatal, convertUnixErrorsToTransient,
  // encodeException Fatal and encodeException Transient.
  Outcome toFatal, toTransient, encFatal, encTransient;
  bool traces;  // whether the conversions emit an "exn" trace
};

TEST_F(UtilTest, ConversionTextsTable) {
  const std::string enoentText = "Error in readWrite:\nNo such file or directory [open(/x)]";
  // The middle part is asked from errorMessage instead of being spelled out, so the row fixes just
  // what a conversion puts around it.
  const std::string unlistedText = "Error in readWrite:\n" +
                                   Failure::errorMessage({Failure::ErrorKind::Unknown, 1234}) +
                                   " [open(/x)]";
  const std::string nf = "Not_found raised in readWrite (this indicates a bug!)";
  const std::string eof = "End_of_file exception raised in readWrite (this indicates a bug!)";
  const std::string io = "Error in readWrite:\nBroken pipe";
  const std::string blocked = "Blocked IO error in readWrite";
  const std::string inval =
      "Invalid_argument(bad thing) raised in readWrite (this indicates a bug!)";
  // Taking the argument by value as auto keeps its exact class, which make_exception_ptr needs to
  // store the whole object.
  auto P = [](auto e) { return std::make_exception_ptr(e); };
  // The rows fall into three groups. System, lookup and IO failures become the class asked for,
  // with the operation name in the text. A Transient can be raised to Fatal and keeps its text,
  // but a Fatal is never lowered to Transient. Interruptions, failed assertions and foreign
  // exceptions pass through as they are, and like the Fatal they leave no trace.
  const ConversionCase cases[] = {
      {"syscall",
       P(enoent()),
       {"Fatal", enoentText},
       {"Transient", enoentText},
       {"Fatal", enoentText},
       {"Transient", enoentText},
       true},
      {"syscall unlisted kind",
       P(unlisted()),
       {"Fatal", unlistedText},
       {"Transient", unlistedText},
       {"Fatal", unlistedText + " (code 1234)"},
       {"Transient", unlistedText + " (code 1234)"},
       true},
      {"transient",
       P(Util::Transient("t")),
       {"Fatal", "t"},
       {"Transient", "t"},
       {"Fatal", "t"},
       {"Transient", "t"},
       true},
      {"fatal",
       P(Util::Fatal("f")),
       {"Fatal", "f"},
       {"Fatal", "f"},
       {"Fatal", "f"},
       {"Fatal", "f"},
       false},
      {"not found",
       P(Failure::NotFound()),
       {"Fatal", nf},
       {"Transient", nf},
       {"Fatal", nf},
       {"Transient", nf},
       true},
      {"io",
       P(Failure::IoError("Broken pipe")),
       {"Fatal", io},
       {"Transient", io},
       {"Fatal", io},
       {"Transient", io},
       true},
      {"blocked io",
       P(Failure::BlockedIo()),
       {"Fatal", blocked},
       {"Transient", blocked},
       {"Fatal", blocked},
       {"Transient", blocked},
       true},
      {"interrupted",
       P(Failure::Interrupted()),
       {"Interrupted", ""},
       {"Interrupted", ""},
       {"Interrupted", ""},
       {"Interrupted", ""},
       false},
      {"assertion",
       P(Failure::AssertionFailure("f.cpp", 1, "x")),
       {"AssertionFailure", ""},
       {"AssertionFailure", ""},
       {"AssertionFailure", ""},
       {"AssertionFailure", ""},
       false},
      {"other",
       P(std::runtime_error("r")),
       {"runtime_error", "r"},
       {"runtime_error", "r"},
       {"runtime_error", "r"},
       {"runtime_error", "r"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two convert functions take code to run, while encodeException takes the failure itself
    // and throws the result, so the failure has to be thrown again for the former.
    auto rethrow = [&] { std::rethrow_exception(c.failure); };
    // Traces are counted per row, so those of the row before must go first.
    traced().clear();
    EXPECT_EQ(outcomeOf([&] { Util::convertUnixErrorsToFatal("readWrite", rethrow); }), c.toFatal);
    EXPECT_EQ(outcomeOf([&] { Util::convertUnixErrorsToTransient("readWrite", rethrow); }),
              c.toTransient);
    EXPECT_EQ(
        outcomeOf([&] { Util::encodeException("readWrite", Util::FailureKind::Fatal, c.failure); }),
        c.encFatal);
    EXPECT_EQ(outcomeOf([&] {
                Util::encodeException("readWrite", Util::FailureKind::Transient, c.failure);
              }),
              c.encTransient);
    std::vector<std::string> expected;
    // Each of the four calls above emits one trace when it converts, including the Transient that
    // comes out as a Transient again.
    if (c.traces) expected.assign(4, "exn");
    EXPECT_EQ(traced(), expected);
  }
}

// End of input and invalid arguments are the two rows where the conversions
// and encodeException part ways.
TEST_F(UtilTest, EndOfFileAndInvalidArgumentDifferBetweenConversionAndEncoding) {
  const std::string eof = "End_of_file exception raised in readWrite (this indicates a bug!)";
  const std::string inval =
      "Invalid_argument(bad thing) raised in readWrite (this indicates a bug!)";
  // The two failures behave as mirror images: the convert functions turn the end of input into a
  // Fatal or Transient and let an invalid argument pass, while encodeException does the reverse.
  auto eofThunk = [] { throw Failure::EndOfFile(); };
  auto invThunk = [] { throw Failure::InvalidArgument("bad thing"); };
  EXPECT_EQ(outcomeOf([&] { Util::convertUnixErrorsToFatal("readWrite", eofThunk); }),
            (Outcome{"Fatal", eof}));
  EXPECT_EQ(outcomeOf([&] { Util::convertUnixErrorsToTransient("readWrite", eofThunk); }),
            (Outcome{"Transient", eof}));
  EXPECT_EQ(outcomeOf([&] { Util::convertUnixErrorsToFatal("readWrite", invThunk); }),
            (Outcome{"InvalidArgument", "bad thing"}));
  EXPECT_EQ(outcomeOf([&] { Util::convertUnixErrorsToTransient("readWrite", invThunk); }),
            (Outcome{"InvalidArgument", "bad thing"}));
  // The two entries come from the end of input; an invalid argument that passes through is not
  // traced.
  EXPECT_EQ(traced(), (std::vector<std::string>{"exn", "exn"}));
  for (auto k : {Util::FailureKind::Fatal, Util::FailureKind::Transient}) {
    EXPECT_EQ(outcomeOf([&] {
                Util::encodeException("readWrite", k,
                                      std::make_exception_ptr(Failure::EndOfFile()));
              }),
              (Outcome{"EndOfFile", ""}));
  }
  EXPECT_EQ(outcomeOf([&] {
              Util::encodeException("readWrite", Util::FailureKind::Fatal,
                                    std::make_exception_ptr(Failure::InvalidArgument("bad thing")));
            }),
            (Outcome{"Fatal", inval}));
  EXPECT_EQ(outcomeOf([&] {
              Util::encodeException("readWrite", Util::FailureKind::Transient,
                                    std::make_exception_ptr(Failure::InvalidArgument("bad thing")));
            }),
            (Outcome{"Transient", inval}));
}

TEST_F(UtilTest, ConversionOfARealSystemFailure) {
  // Goes through an actual failing call instead of a built exception, which shows that
  // System::stat fills in its own name and the path that end up in the brackets.
  EXPECT_EQ(outcomeOf([] {
              Util::convertUnixErrorsToTransient("readWrite",
                                                 [] { System::stat("/nonexistent-parivo-dir/x"); });
            }),
            (Outcome{"Transient",
                     "Error in readWrite:\nNo such file or directory "
                     "[stat(/nonexistent-parivo-dir/x)]"}));
}

TEST_F(UtilTest, ConversionsReturnTheThunksResult) {
  EXPECT_EQ(Util::convertUnixErrorsToFatal("op", [] { return 42; }), 42);
  EXPECT_EQ(Util::convertUnixErrorsToTransient("op", [] { return std::string("s"); }), "s");
  int n = 0;
  // A function without a result must compile and run as well; the counter shows that it ran once.
  Util::convertUnixErrorsToTransient("op", [&] { n++; });
  EXPECT_EQ(n, 1);
  // Success leaves no trace, since traces come from the handling of failures.
  EXPECT_TRUE(traced().empty());
}

TEST_F(UtilTest, FinalizeRunsItsCleanupOnce) {
  std::vector<std::string> log;
  // The log holds the order of the calls as well as their number, so a clean-up that comes too
  // early or twice shows up.
  auto cleanup = [&] { log.push_back("cleanup"); };

  // Success: thunk, then clean-up, and the thunk's result.
  EXPECT_EQ(Util::finalize(
                [&] {
                  log.push_back("thunk");
                  return 7;
                },
                cleanup),
            7);
  EXPECT_EQ(log, (std::vector<std::string>{"thunk", "cleanup"}));
  EXPECT_TRUE(traced().empty());

  // A Transient from the thunk: clean-up once, the Transient goes on.
  log.clear();
  EXPECT_EQ(outcomeOf([&] { Util::finalize([] { throw Util::Transient("item"); }, cleanup); }),
            (Outcome{"Transient", "item"}));
  EXPECT_EQ(log, (std::vector<std::string>{"cleanup"}));
  // The Transient leaves one trace even though it comes out unchanged; the successful run before
  // left none.
  EXPECT_EQ(traced(), (std::vector<std::string>{"exn"}));

  // A clean-up that fails with a Transient is not run again (a second close
  // would fail and turn the item's failure into a fatal one).
  log.clear();
  EXPECT_EQ(outcomeOf([&] {
              // Here the thunk succeeds, so the failure is the clean-up's own, and it comes out as
              // the Transient it was. The same failure after a failed thunk would come out as
              // Fatal.
              Util::finalize([] {},
                             [&] {
                               log.push_back("cleanup");
                               throw Util::Transient("close failed");
                             });
            }),
            (Outcome{"Transient", "close failed"}));
  EXPECT_EQ(log, (std::vector<std::string>{"cleanup"}));

  // The clean-up run after a Transient has its failures made fatal, under
  // the operation name "finalize"; they replace the Transient.
  EXPECT_EQ(
      outcomeOf([&] {
        Util::finalize(
            [] { throw Util::Transient("item"); },
            [] {
              throw Failure::SyscallError(Failure::Error{Failure::ErrorKind::Ebadf, EBADF},
                                          "close", "fd");
            });
      }),
      (Outcome{"Fatal", "Error in finalize:\nBad file descriptor [close(fd)]"}));
  // The text shows which failure survives: "cleanup" arrives and "item" is lost. Its class changes
  // as well, from Transient to Fatal.
  EXPECT_EQ(outcomeOf([&] {
              Util::finalize([] { throw Util::Transient("item"); },
                             [] { throw Util::Transient("cleanup"); });
            }),
            (Outcome{"Fatal", "cleanup"}));

  // Any other failure passes without the clean-up.
  log.clear();
  // Callers therefore cannot count on the clean-up once a thunk ends with something other than a
  // Transient; resources that must go in that case need another owner.
  EXPECT_EQ(outcomeOf([&] { Util::finalize([] { throw Util::Fatal("f"); }, cleanup); }),
            (Outcome{"Fatal", "f"}));
  EXPECT_EQ(outcomeOf([&] { Util::finalize([] { throw Failure::EndOfFile(); }, cleanup); }),
            (Outcome{"EndOfFile", ""}));
  EXPECT_TRUE(log.empty());
}

TEST_F(UtilTest, IgnoreTransientErrors) {
  bool ran = false;
  Util::ignoreTransientErrors([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_NO_THROW(Util::ignoreTransientErrors([] { throw Util::Transient("t"); }));
  EXPECT_THROW(Util::ignoreTransientErrors([] { throw Util::Fatal("f"); }), Util::Fatal);
  // The system failure is not turned into a Transient first, so it passes. Code that wants it
  // ignored has to convert it inside the function it hands over.
  EXPECT_THROW(Util::ignoreTransientErrors([] { throw enoent(); }), Failure::SyscallError);
}

TEST_F(UtilTest, PrintException) {
  EXPECT_EQ(Util::printException(std::make_exception_ptr(Util::Transient("t"))), "t");
  EXPECT_EQ(Util::printException(std::make_exception_ptr(Util::Fatal("f"))), "f");
  // The search covers the call and its argument, leaving the wording around them open.
  EXPECT_NE(Util::printException(std::make_exception_ptr(enoent())).find("open(/x)"),
            std::string::npos);
  // Any other failure: its own text, never the name of its C++ type.
  EXPECT_EQ(Util::printException(TestSupport::boom("went wrong")), "went wrong");
  EXPECT_EQ(Util::printException(std::make_exception_ptr(Failure::EndOfFile())), "End_of_file");
  // The what() text of bad_alloc differs between standard libraries, so a fixed text is expected
  // in its place.
  EXPECT_EQ(Util::printException(std::make_exception_ptr(std::bad_alloc())), "Out of memory");
}

TEST(Util, ProcessStatusToString) {
  using K = System::ProcessStatus::Kind;
  // Exited carries the exit code, the other two kinds a signal number; the number goes into the
  // text as it is, without a signal name.
  struct {
    System::ProcessStatus s;
    const char* text;
  } cases[] = {
      {{K::Exited, 0}, "Exited with status 0"},
      {{K::Exited, 255}, "Exited with status 255"},
      {{K::Signaled, 9}, "Killed by signal 9"},
      {{K::Stopped, 19}, "Stopped by signal 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(Util::process_status_to_string(c.s), c.text);
}

TEST(UtilHooks, DebugPassesCategoryAndThunk) {
  // This test uses no fixture, so it saves and restores the check by itself.
  Util::detail::DebugEnabled saved = Util::detail::gDebugEnabled;
  std::string cat;
  Util::setDebugPrinter([&](const std::string& c, const std::function<void()>& t) {
    cat = c;
    t();
  });
  bool ran = false;
  // Without a check every trace reaches the printer; with one, only those
  // of the categories it lets through.
  Util::setDebugEnabled(nullptr);
  // The plus is part of the category and has to reach the printer with it.
  Util::debug("props+", [&] { ran = true; });
  EXPECT_EQ(cat, "props+");
  EXPECT_TRUE(ran);
  Util::setDebugEnabled([](std::string_view c) { return c == "on"; });
  // Both are reset, so an empty name and a false flag afterwards mean that the printer was not
  // called.
  cat.clear();
  ran = false;
  Util::debug("off", [&] { ran = true; });
  EXPECT_EQ(cat, "");
  EXPECT_FALSE(ran);
  Util::debug("on", [&] { ran = true; });
  EXPECT_EQ(cat, "on");
  EXPECT_TRUE(ran);
  Util::setDebugEnabled(saved);
  // The printer above writes to the local cat, so it is replaced before cat goes out of scope.
  Util::setDebugPrinter([](const std::string&, const std::function<void()>&) {});
}

TEST(UtilHooks, WarnWithAndWithoutPrinter) {
  // No printer yet: the warning is dropped without a trace.
  EXPECT_NO_THROW(Util::warn("dropped"));
  std::vector<std::string> got;
  Util::setWarnPrinter([&](const std::string& s) { got.push_back(s); });
  // Percent signs must come through untouched: a warning is text, not a format to fill in.
  Util::warn("careful: 100% %s");
  EXPECT_EQ(got, (std::vector<std::string>{"careful: 100% %s"}));
  // The previous printer refers to the local vector got, so one that does nothing takes its place.
  // The hook is then set, and later warnings go to it.
  Util::setWarnPrinter([](const std::string&) {});
}

TEST(UtilHooks, FileInParivoDir) {
  // Before the driver installs the function, asking is a programming error.
  EXPECT_THROW(Util::fileInParivoDir("ar0123"), Failure::AssertionFailure);
  // The driver's function, in the form of a test double.
  std::vector<std::string> asked;
  Util::supplyFileInParivoDirFn([&](const std::string& name) {
    asked.push_back(name);
    return "/home/u/.parivo/" + name;
  });
  EXPECT_EQ(Util::fileInParivoDir("ar0123"), "/home/u/.parivo/ar0123");
  EXPECT_EQ(Util::fileInParivoDir("default.prf"), "/home/u/.parivo/default.prf");
  // Util adds nothing of its own: the bare name goes to the function, and the answer comes back as
  // the path.
  EXPECT_EQ(asked, (std::vector<std::string>{"ar0123", "default.prf"}));
}

TEST(UtilText, StartsEndsFind) {
  EXPECT_TRUE(Util::startswith("abc", ""));
  EXPECT_TRUE(Util::startswith("abc", "ab"));
  EXPECT_FALSE(Util::startswith("ab", "abc"));
  EXPECT_TRUE(Util::endswith("abc", "bc"));
  EXPECT_TRUE(Util::endswith("abc", ""));
  EXPECT_FALSE(Util::endswith("c", "bc"));
  // The text to look for comes first and the text to search second. The "b" at 1 is found, not the
  // one at 3.
  EXPECT_EQ(Util::findsubstring("b", "abcb"), std::optional<std::size_t>(1));
  EXPECT_EQ(Util::findsubstring("x", "abc"), std::nullopt);
  // A pattern longer than the text is simply absent, not an error.
  EXPECT_EQ(Util::findsubstring("abcd", "abc"), std::nullopt);
}

TEST(UtilText, SplitIntoWords) {
  using V = std::vector<std::string>;
  // Empty words are dropped, so separators at the ends or in a row leave no gaps, and a text made
  // of separators alone gives no words at all. Just the separator given counts: a space does not
  // split when a comma is asked for.
  struct {
    const char* s;
    char sep;
    V words;
  } cases[] = {
      {"  a  b ", ' ', {"a", "b"}},
      {"", ' ', {}},
      {"   ", ' ', {}},
      {"a", ' ', {"a"}},
      {"a,b,,c,", ',', {"a", "b", "c"}},
      {"one two", ',', {"one two"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Util::splitIntoWords(c.s, c.sep), c.words) << c.s;
}

TEST(UtilText, SplitIntoWordsByString) {
  using V = std::vector<std::string>;
  // Unlike splitIntoWords, this keeps empty pieces, so the number of pieces is the number of
  // separators found plus one, and an empty text is one empty piece. The search goes left to right
  // without overlap: "aaa" matches "aa" at 0, which leaves an empty piece and "a". In "a-->b" the
  // match starts at the second dash, so the first stays with "a".
  struct {
    const char* s;
    const char* sep;
    V pieces;
  } cases[] = {
      {"a->b->", "->", {"a", "b", ""}}, {"", "->", {""}},
      {"->", "->", {"", ""}},           {"a", "->", {"a"}},
      {"a-->b", "->", {"a-", "b"}},     {"a->->b", "->", {"a", "", "b"}},
      {"aaa", "aa", {"", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Util::splitIntoWordsByString(c.s, c.sep), c.pieces) << c.s;
  // An empty separator must not loop.
  EXPECT_EQ(Util::splitIntoWordsByString("ab", ""), (V{"ab"}));
}

TEST(UtilText, ReplaceSubstring) {
  // Matches are taken from the left and do not overlap: in "aaa" the first two letters become "b"
  // and the last one stays, giving "ba". In the last row the pattern occurs in its own
  // replacement, which would never end if the output were searched again.
  struct {
    const char* s;
    const char* pat;
    const char* repl;
    const char* out;
  } cases[] = {
      {"aaa", "aa", "b", "ba"}, {"abcabc", "b", "", "acac"},
      {"abc", "x", "y", "abc"}, {"a.b", ".", "..", "a..b"},  // the replacement is not rescanned
      {"", "a", "b", ""},       {"abab", "ab", "abab", "abababab"},
  };
  for (const auto& c : cases) EXPECT_EQ(Util::replacesubstring(c.s, c.pat, c.repl), c.out) << c.s;
  // An empty pattern would match at every position; the text is returned unchanged instead.
  EXPECT_EQ(Util::replacesubstring("ab", "", "x"), "ab");
  // Pairs apply in order, each on the previous result.
  EXPECT_EQ(Util::replacesubstrings("a<b>", {{"<", "&lt;"}, {"&", "&amp;"}}), "a&amp;lt;b>");
}

TEST(UtilText, TrimPadAndCR) {
  EXPECT_EQ(Util::trimWhitespace(" \t\r\n a b \n\t"), "a b");
  EXPECT_EQ(Util::trimWhitespace(" \t \r\n"), "");
  EXPECT_EQ(Util::trimWhitespace("\va\f"), "\va\f");  // only the four blanks
  EXPECT_EQ(Util::removeTrailingCR("ab\r"), "ab");
  // One CR goes at most, so a line that really ends in a CR before its line end keeps it.
  EXPECT_EQ(Util::removeTrailingCR("ab\r\r"), "ab\r");
  EXPECT_EQ(Util::removeTrailingCR("a\rb"), "a\rb");
  EXPECT_EQ(Util::removeTrailingCR(""), "");
  EXPECT_EQ(Util::padto(5, "ab"), "ab   ");
  // Padding fills up to the width but does not cut; truncateString is the one that does both.
  EXPECT_EQ(Util::padto(2, "abc"), "abc");
  EXPECT_EQ(Util::padto(0, ""), "");
}

TEST(UtilText, TruncateString) {
  // The dots count as part of the width: 8 letters at width 6 keep 3 and add 3 dots. A text that
  // fits exactly stays whole, and a shorter one is padded with spaces, so from width 3 on the
  // result has the width asked for.
  struct {
    const char* s;
    int width;
    const char* out;
  } cases[] = {
      {"abcdefgh", 6, "abc..."},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 3, "..."},
      {"ab", 4, "ab  "},
      {"", 3, "   "},
      // Widths under 3 have no room for the dots: a short text stays, a
      // longer one is cut to the width, never to a negative length.
      {"ab", 1, "ab"},
      {"ab", 0, "ab"},
      {"abcdef", 2, "ab"},
      {"abcdef", 1, "a"},
      {"abcdef", 0, ""},
      {"abcdef", -4, ""},
      {"a", 1, "a"},
      {"", 0, ""},
  };
  // The width is added to the message because several rows share the same text.
  for (const auto& c : cases)
    EXPECT_EQ(Util::truncateString(c.s, c.width), c.out) << c.s << " to " << c.width;
}

// A root or kind name is fitted to a column: the width counts characters,
// and a cut never splits a UTF-8 sequence (a split one shows as garbage and
// breaks every consumer that expects valid UTF-8).
TEST(UtilText, TruncateStringCutsOnCharacterBoundaries) {
  // Seven characters of two bytes fit a width of 7 although they take 14 bytes; at 6, three of
  // them stay, followed by the dots. The fourth emoji row's neighbour with x and y has five
  // characters, so one emoji and three dots fill the width of 4. Widths below 3 cut without dots
  // here too.
  struct {
    const char* s;
    int width;
    const char* out;
  } cases[] = {
      // "ééééééé": 7 two-byte characters, cut after the fourth.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 7,
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 6,
       "\xC3\xA9\xC3\xA9\xC3\xA9..."},
      // Padding counts characters too: "café" is four wide.
      {"caf\xC3\xA9", 6, "caf\xC3\xA9  "},
      // Three- and four-byte characters.
      {"ab\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 4, "a..."},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80x", 3, "..."},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80xy", 4, "\xF0\x9F\x98\x80..."},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2, "\xE2\x82\xAC\xE2\x82\xAC"},
      // Bytes that are not UTF-8 count one each, and are kept as they are.
      {"\xFF\xFE\xFD\xFC\xFB", 4, "\xFF..."},
      {"\xC3(\xC3(\xC3(", 5, "\xC3(..."},
      {"\xE2\x82", 4, "\xE2\x82  "},
      {"\xE0\x80\x80" "abc", 5, "\xE0\x80..."},  // an overlong form is not one character
  };
  // In the overlong row the first three bytes count one each, which makes six with "abc"; at width
  // 5 two bytes stay before the dots. Its literal is split in two because a, b and c would
  // otherwise be read as more hex digits of the escape.
  for (const auto& c : cases)
    EXPECT_EQ(Util::truncateString(c.s, c.width), c.out) << c.s << " to " << c.width;
}

TEST(UtilText, NocaseCmpLatin1) {
  // The size of the result is left open, so it is reduced to -1, 0 or 1 before the comparison.
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  // Letters are lowered before they are compared, so "Z" sorts after "a" even though its own byte
  // is smaller. A text that is the start of another sorts before it. Where char is signed, a byte
  // such as 0xFF would be negative and sort first, so the comparison has to use unsigned values.
  struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"\xC9", "\xE9", 0},  // capital and small E with acute accent
      {"\xC0\xD6\xD8\xDE", "\xE0\xF6\xF8\xFE", 0},
      {"\xD7", "\xF7", -1},  // multiplication and division signs stay apart
      {"ab", "abc", -1},
      {"abc", "ab", 1},
      {"ABC", "abc", 0},
      {"", "", 0},
      {"", "a", -1},
      {"a", "B", -1},
      {"Z", "a", 1},     // compared after lowering: 'z' > 'a'
      {"[", "a", -1},    // '[' (0x5B) is not a letter
      {"\xFF", "a", 1},  // bytes compare unsigned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(Util::nocase_cmp(c.a, c.b)), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which a sort needs for a consistent order; equal
    // texts give 0 both ways.
    EXPECT_EQ(sign(Util::nocase_cmp(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(UtilText, Percent2String) {
  // The value is first held between 0 and 100 and then cut, not rounded: 99.999 shows as 99%, so
  // an unfinished task does not claim to be done. The number is filled to three places, so the
  // text keeps four columns while progress moves on.
  struct {
    double p;
    const char* out;
  } cases[] = {
      {123.7, "100%"}, {-5.0, "  0%"}, {9.99, "  9%"},   {0.0, "  0%"},
      {100.0, "100%"}, {55.5, " 55%"}, {99.999, " 99%"},
  };
  for (const auto& c : cases) EXPECT_EQ(Util::percent2string(c.p), c.out) << c.p;
}

TEST(UtilText, TimeTexts) {
  // The texts are in local time, so the zone is fixed; without this the expected hours would
  // depend on the machine.
  System::putenv("TZ", "UTC");
  EXPECT_EQ(Util::time2string(0.0), "1970-01-01 at  0:00:00");
  // The fraction is dropped: with .9 rounded up the seconds would read 46. The hour is padded with
  // a space, as the line above shows with " 0".
  EXPECT_EQ(Util::time2string(1356012345.9), "2012-12-20 at 14:05:45");
  // Out-of-range times never reach the platform conversion.
  EXPECT_EQ(Util::time2string(1e300), "(invalid date)");
  EXPECT_EQ(Util::time2string(-1e300), "(invalid date)");
  EXPECT_EQ(Util::time2string(std::numeric_limits<double>::quiet_NaN()), "(invalid date)");
  // The same value that time2string answers with a text makes localtime throw, so direct callers
  // have to be ready for a Transient.
  EXPECT_THROW(Util::localtime(1e300), Util::Transient);
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months count from 0, as in the tm structure of C, so 11 is December.
  for (int m = 0; m < 12; m++) EXPECT_EQ(Util::monthname(m), months[m]);
  double t = Util::time();
  // A loose lower bound is enough to tell seconds since the Unix epoch from a clock that starts
  // with the process or the machine.
  EXPECT_GT(t, 1.6e9);
}

TEST(UtilText, StringSetAndMapAreBytewise) {
  // The order follows the unsigned byte values and no locale: the empty string first, capitals
  // before small letters, and a byte above 0x7F after all of ASCII.
  Util::StringSet s = {"b", "ab", "a", "\xE9", "Z", ""};
  std::vector<std::string> order(s.begin(), s.end());
  EXPECT_EQ(order, (std::vector<std::string>{"", "Z", "a", "ab", "b", "\xE9"}));
  Util::StringMap<int> m = {{"\xFF", 1}, {"a\xFF", 2}, {"a", 3}};
  std::vector<std::string> keys;
  // The map has to sort as the set does: "a" comes before its own extension, and both before the
  // lone high byte, although that was given first.
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "a\xFF", "\xFF"}));
}

// The branch is picked when the test is compiled, so it checks that the library was built for the
// same platform.
TEST(UtilSystemFacts, OsTypeOfThisBuild) {
#ifdef _WIN32
  EXPECT_EQ(Util::osType(), Util::OsType::Win32);
#else
  EXPECT_EQ(Util::osType(), Util::OsType::Unix);
#endif
  EXPECT_FALSE(Util::isCygwin());
}

}  // namespace

// What a terminal would act on is escaped; every printable character,
// UTF-8 included, is shown as it is.
TEST(UtilDisplay, ControlCharactersAndBadBytesAreEscaped) {
  // The input is a std::string because one row contains a NUL byte, which a plain C string cannot
  // carry.
  struct Case {
    std::string in;
    // When true, line feeds, tabs and carriage returns pass as they are; when false they become
    // the two-character forms \n, \t and \r.
    bool keepLineBreaks;
    std::string out;
  };
  // An escape is a backslash and three decimal digits, not octal: 0x1b is 27 and gives \027. The
  // control character written as 0xC2 0x9B is valid UTF-8 but still escaped, byte by byte, as
  // \194\155, since some terminals act on it. A cut or overlong sequence is treated the same way.
  // A backslash in the input stays single, so the output cannot be turned back into the input with
  // certainty.
  const Case cases[] = {
      {"plain text", true, "plain text"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"back\\slash \"quoted\"", true, "back\\slash \"quoted\""},
      {"two\nlines\tand\r", true, "two\nlines\tand\r"},
      {"two\nlines\tand\r", false, "two\\nlines\\tand\\r"},
      {"\x1b[2J\x1b]0;title\x07", true, "\\027[2J\\027]0;title\\007"},
      {"del\x7f", true, "del\\127"},
      {"csi\xc2\x9b" "31m", true, "csi\\194\\15531m"},
      {"raw\x9b", true, "raw\\155"},
      {"cut\xe2\x82", true, "cut\\226\\130"},
      {"overlong\xc0\xaf", true, "overlong\\192\\175"},
      {std::string("nul\0x", 5), true, "nul\\000x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Util::displayable(c.in, c.keepLineBreaks), c.out) << c.in;
  // A name is shown with its line breaks escaped, so it cannot spread over several lines of
  // output.
  EXPECT_EQ(Util::displayableName("a\nb"), "a\\nb");
}

TEST(UtilDisplay, AHugeTextIsCutWithANote) {
  EXPECT_EQ(Util::cutForDisplay("short", 10), "short");
  // 5 << 20 is 5242880 bytes, which has to be above kMaxShownText for the cut to happen. They are
  // all ASCII, so the cut needs no shift to a character boundary and the number in the note can be
  // worked out exactly.
  std::string big(5 << 20, 'x');
  std::string shown = Util::cutForDisplay(big);
  // The limit applies to the text that is kept; the note comes on top, with 100 bytes allowed for
  // it.
  EXPECT_LT(shown.size(), Util::kMaxShownText + 100);
  EXPECT_NE(shown.find("[... " + std::to_string(big.size() - Util::kMaxShownText) +
                       " more bytes not shown]"),
            std::string::npos);
  // Never inside a UTF-8 sequence.
  EXPECT_EQ(Util::cutForDisplay("ab\xc3\xa9", 3), "ab\n[... 2 more bytes not shown]");
}
