// The message formatter: the conversions and flags it accepts, the ones it
// refuses, and output made as the format is consumed.
#include "pbase/pprintf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>

#include "system/failure.h"

namespace {

// Outside text can never become a format: only literals make one.
static_assert(!std::is_constructible_v<Pprintf::Format, std::string>);
// A literal still has its array type when passed, which tells it apart from a pointer that could
// lead to text made at run time.
static_assert(!std::is_constructible_v<Pprintf::Format, const char*>);
static_assert(!std::is_constructible_v<Pprintf::Format, std::string_view>);

TEST(Pprintf, Texts) {
  // A width pads on the left by default, and a minus sign moves the padding to the right.
  EXPECT_EQ(Pprintf::sprintf("%5s|%-5s|", "ab", "cd"), "   ab|cd   |");
  EXPECT_EQ(Pprintf::sprintf("%s", ""), "");
  EXPECT_EQ(Pprintf::sprintf("[%2s]", "abcdef"), "[abcdef]");  // never cut
  EXPECT_EQ(Pprintf::sprintf("[%-2s]", "abcdef"), "[abcdef]");
  EXPECT_EQ(Pprintf::sprintf("[%0s]", "ab"), "[ab]");
  EXPECT_EQ(Pprintf::sprintf("[%-0s]", "ab"), "[ab]");
  EXPECT_EQ(Pprintf::sprintf("[%3s]", ""), "[   ]");
  EXPECT_EQ(Pprintf::sprintf("[%05s]", "ab"), "[   ab]");  // an integer, read as 5
  // The explicit length keeps the zero byte and what follows it. Built from the pointer alone, the
  // string would end after "a". The expected text needs its length of 5 for the same reason.
  std::string withNul("a\0b", 3);
  EXPECT_EQ(Pprintf::sprintf("<%s>", withNul), std::string("<a\0b>", 5));
  // A text argument is copied, never read as a format.
  EXPECT_EQ(Pprintf::sprintf("%s", std::string("100% %d %s")), "100% %d %s");
}

TEST(Pprintf, BadTextFlags) {
  // The unary plus turns each lambda into a plain function pointer, giving the list one element
  // type. The cases break the accepted form, an optional single minus followed by an integer: a
  // precision, a space, a doubled or misplaced minus, and a width too large for an integer.
  for (auto f : {+[] { return Pprintf::sprintf("%.3s", "abcdef"); },
                 +[] { return Pprintf::sprintf("% 3s", "a"); },
                 +[] { return Pprintf::sprintf("%3.s", "a"); },
                 +[] { return Pprintf::sprintf("%--3s", "a"); },
                 +[] { return Pprintf::sprintf("%3-s", "a"); },
                 +[] { return Pprintf::sprintf("%99999999999999999999s", "a"); }}) {
    try {
      f();
      ADD_FAILURE() << "accepted";
    } catch (const Failure::InvalidArgument& e) {
      EXPECT_EQ(e.message(), "fprintf: bad %s format");
    }
  }
}

TEST(Pprintf, NumbersFollowTheCLibrary) {
  // The results are computed while the array is initialised, so an exception from any of them ends
  // the test before the loop compares anything.
  struct {
    std::string got;
    const char* want;
  } cases[] = {
      {Pprintf::sprintf("%d", 42), "42"},
      {Pprintf::sprintf("%02d", 5), "05"},
      {Pprintf::sprintf("%02d", 123), "123"},
      {Pprintf::sprintf("%-4d|", 7), "7   |"},
      {Pprintf::sprintf("% d", 7), " 7"},
      {Pprintf::sprintf("%.3d", 7), "007"},
      {Pprintf::sprintf("%i", -3), "-3"},
      {Pprintf::sprintf("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Pprintf::sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Pprintf::sprintf("%u", 3u), "3"},
      {Pprintf::sprintf("%u", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Pprintf::sprintf("%x", 255), "ff"},
      {Pprintf::sprintf("%X", 255), "FF"},
      {Pprintf::sprintf("%04x", 10), "000a"},
      {Pprintf::sprintf("%o", 8), "10"},
      {Pprintf::sprintf("%.2f", 3.14159), "3.14"},
      {Pprintf::sprintf("%6.1f|", 2.25), "   2.2|"},
      {Pprintf::sprintf("%-6.1f|", 2.75), "2.8   |"},
      {Pprintf::sprintf("%f", 1.5), "1.500000"},
      {Pprintf::sprintf("%e", 1.5), "1.500000e+00"},
      {Pprintf::sprintf("%E", 1.5), "1.500000E+00"},
      {Pprintf::sprintf("%g", 0.0001), "0.0001"},
      {Pprintf::sprintf("%G", 1e-10), "1E-10"},
      {Pprintf::sprintf("%.0f", 2.5), "2"},
  };
  // The argument's own signedness counts, not the conversion letter: the largest uint64_t prints
  // in full under %d. Exact halves round to the even digit, so 2.25 gives 2.2, 2.75 gives 2.8 and
  // 2.5 gives 2.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // Wide results are not cut to a fixed buffer.
  EXPECT_EQ(Pprintf::sprintf("%300d", 1), std::string(299, ' ') + "1");
  // 1e300 has 301 digits before the point, and a precision of 0 adds neither a point nor decimals.
  EXPECT_EQ(Pprintf::sprintf("%.0f", 1e300).size(), 301u);
}

TEST(Pprintf, OtherConversions) {
  EXPECT_EQ(Pprintf::sprintf("%c%c", 'o', 'k'), "ok");
  EXPECT_EQ(Pprintf::sprintf("%b %b", true, false), "true false");
  EXPECT_EQ(Pprintf::sprintf("100%%"), "100%");
  EXPECT_EQ(Pprintf::sprintf("%%d%s", "x"), "%dx");
  EXPECT_EQ(Pprintf::sprintf("a%%b"), "a%b");
  // A printer argument holds a function instead of text. Both %a and %t run it on the channel that
  // receives the rest of the output.
  auto hex = Pprintf::Arg::printer([](Channel::Out& ch) { ch.output("<printed>"); });
  EXPECT_EQ(Pprintf::sprintf("[%a]", hex), "[<printed>]");
  EXPECT_EQ(Pprintf::sprintf("[%t]", hex), "[<printed>]");
  EXPECT_EQ(Pprintf::sprintf("no conversion"), "no conversion");
  EXPECT_EQ(Pprintf::sprintf(""), "");
}

// Length modifiers such as the l in %ld, and a star for the width, are refused too, as is a format
// that ends before its conversion letter. Conversions without an argument, such as %q, must report
// the unknown format and not a missing argument.
TEST(Pprintf, RefusedConversions) {
  // '+' and '#' are not flags: they end the flags and fail as conversions.
  for (auto f :
       {+[] { return Pprintf::sprintf("%+d", 1); }, +[] { return Pprintf::sprintf("%#x", 1); },
        +[] { return Pprintf::sprintf("%5+d", 1); }, +[] { return Pprintf::sprintf("%ld", 1); },
        +[] { return Pprintf::sprintf("%q"); }, +[] { return Pprintf::sprintf("%n"); },
        +[] { return Pprintf::sprintf("%p"); }, +[] { return Pprintf::sprintf("%*d", 1); },
        +[] { return Pprintf::sprintf("trailing %"); },
        +[] { return Pprintf::sprintf("trailing %5"); }}) {
    try {
      f();
      ADD_FAILURE() << "accepted";
    } catch (const Failure::InvalidArgument& e) {
      EXPECT_EQ(e.message(), "fprintf: unknown format");
    }
  }
}

// Arguments are matched by kind and not converted: the int 3 does not serve %f, the int 1 is not a
// bool for %b, and the text "c" is not a character for %c. Too few arguments raise the same
// exception type.
TEST(Pprintf, MismatchedArgumentsAreInvalid) {
  EXPECT_THROW(Pprintf::sprintf("%d", "text"), Failure::InvalidArgument);
  EXPECT_THROW(Pprintf::sprintf("%s", 3), Failure::InvalidArgument);
  EXPECT_THROW(Pprintf::sprintf("%b", 1), Failure::InvalidArgument);
  EXPECT_THROW(Pprintf::sprintf("%c", "c"), Failure::InvalidArgument);
  EXPECT_THROW(Pprintf::sprintf("%s %s", "one"), Failure::InvalidArgument);
  EXPECT_THROW(Pprintf::sprintf("%a", 1), Failure::InvalidArgument);
  EXPECT_THROW(Pprintf::sprintf("%f", 3), Failure::InvalidArgument);
}

TEST(Pprintf, WritesAsTheFormatIsConsumedThenCallsAfter) {
  // The test keeps a share of the string that the sink fills, so it can look at the output at any
  // moment.
  auto into = std::make_shared<std::string>();
  Channel::Out ch(std::make_unique<Channel::StringSink>(into));
  std::string seenByPrinter;
  auto probe = Pprintf::Arg::printer([&](Channel::Out& c) {
    // The channel may still hold text in its buffer, so it must be flushed before the string shows
    // what has been written so far.
    c.flush();
    seenByPrinter = *into;
  });
  int afterCalls = 0;
  std::string seenByAfter;
  Pprintf::fprintf(ch,
                   [&] {
                     afterCalls++;
                     ch.flush();
                     seenByAfter = *into;
                   },
                   "ab%s%tcd", {Pprintf::Arg("X"), probe});
  // When the printer runs, "ab" and the argument "X" are out but "cd" is not, so the output cannot
  // have been assembled in one piece beforehand.
  EXPECT_EQ(seenByPrinter, "abX");
  EXPECT_EQ(afterCalls, 1);
  EXPECT_EQ(seenByAfter, "abXcd");
  // A bad conversion fails where it stands: what came before is written, and
  // the after-function is not called.
  afterCalls = 0;
  EXPECT_THROW(Pprintf::fprintf(ch, [&] { afterCalls++; }, "ef%+d", {Pprintf::Arg(1)}),
               Failure::InvalidArgument);
  ch.flush();
  // The text adds up across both calls: "abXcd" from the first and "ef" from the start of the
  // second.
  EXPECT_EQ(*into, "abXcdef");
  EXPECT_EQ(afterCalls, 0);
}

}  // namespace
