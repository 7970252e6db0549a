// Version constants, file sizes, item ids, progress hooks, the copy loops
// and shell quoting.
#include "putil.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>

#include "pbase/trace.h"
#include "pbase/util.h"

namespace {

TEST(Putil, Versions) {
  EXPECT_EQ(Putil::programName(), "parivo");
  EXPECT_EQ(Putil::version(), "2.46.13");
  // The major version keeps the first two components and drops the patch number.
  EXPECT_EQ(Putil::majorVersion(), "2.46");
  EXPECT_EQ(Putil::nameAndVersion(), "parivo 2.46.13");
}

TEST(Putil, Hash2KeepsThirtyBits) {
  // The result is 17 * a + 257 * b, cut to the low 30 bits: 17 + 514 = 531.
  EXPECT_EQ(Putil::hash2(1, 2), 531);
  EXPECT_EQ(Putil::hash2(-5, 7), 1714);
  // A negative sum wraps into the range instead of staying negative: 2^30 - 17 = 1073741807.
  EXPECT_EQ(Putil::hash2(-1, 0), 1073741807);
  // The products exceed a 32-bit int, so this also pins down that they wrap: modulo 2^30 the sum
  // is -274, giving 1073741550.
  EXPECT_EQ(Putil::hash2(INT_MAX, INT_MAX), 1073741550);
}

TEST(Putil, Filesize) {
  namespace F = Putil::Filesize;
  EXPECT_EQ(F::zero, 0);
  EXPECT_EQ(F::dummy, -1);
  EXPECT_EQ(F::add(F::ofInt(2), F::ofInt64(5000000000LL)), 5000000002LL);
  EXPECT_EQ(F::sub(3, 5), -2);
  // Fractions are cut toward zero, so -2.9 becomes -2 and not -3.
  EXPECT_EQ(F::ofFloat(2.9), 2);
  EXPECT_EQ(F::ofFloat(-2.9), -2);
  EXPECT_EQ(F::toString(-12345678901LL), "-12345678901");
  // Only the low part fits an int: the bit at 2^32 is dropped and 5 remains.
  EXPECT_EQ(F::toInt(F::ofInt64(0x100000005LL)), 5);
  System::Stats st;
  st.size = 1LL << 40;
  EXPECT_EQ(F::fromStats(st), 1LL << 40);
  EXPECT_EQ(F::hash(7), Putil::hash2(7, 0));
  // The value is split after its low 31 bits and both halves are hashed. For 1 << 40 the low half
  // is 0 and the upper half is 1 << (40 - 31), which is 1 << 9.
  EXPECT_EQ(F::hash(1LL << 40), Putil::hash2(0, 1 << 9));
  // A total of zero counts as complete, which avoids a division by zero.
  EXPECT_EQ(F::percentageOfTotalSize(5, 0), 100.0);
  EXPECT_DOUBLE_EQ(F::percentageOfTotalSize(1, 3), 100.0 / 3.0);
}

// Sizes and offsets can come from a damaged archive or a peer: arithmetic on
// them wraps as 64-bit integers do and is never undefined.
TEST(Putil, FilesizeArithmeticWraps) {
  namespace F = Putil::Filesize;
  constexpr F::t max = std::numeric_limits<F::t>::max(), min = std::numeric_limits<F::t>::min();
  EXPECT_EQ(F::add(max, 1), min);
  EXPECT_EQ(F::add(min, F::dummy), max);
  EXPECT_EQ(F::sub(min, 1), max);
  // The smallest value has no positive counterpart in 64 bits, so negating it gives the same value
  // again.
  EXPECT_EQ(F::sub(0, min), min);
}

TEST(Putil, ItemIds) {
  EXPECT_EQ(Putil::ItemId::toString(Putil::ItemId::dummy), "<dummy>");
  EXPECT_EQ(Putil::ItemId::toString(Putil::ItemId::ofLine(12)), "12");
  EXPECT_EQ(Putil::ItemId::toLine(Putil::ItemId::ofLine(3)), 3);
  EXPECT_THROW(Putil::ItemId::toLine(Putil::ItemId::dummy), Failure::AssertionFailure);
}

TEST(Putil, ProgressAndUpdateStatusHooks) {
  std::vector<std::string> seen;
  Putil::showProgress(4, 10, "before any printer");  // the default does nothing
  Putil::setProgressPrinter([&](Putil::ItemId::t id, Putil::Filesize::t n, const std::string& t) {
    seen.push_back(std::to_string(id) + ":" + std::to_string(n) + ":" + t);
  });
  // Progress for the dummy id is dropped before it reaches the printer, so only the next call is
  // recorded.
  Putil::showProgress(Putil::ItemId::dummy, 10, "r");
  Putil::showProgress(4, 10, "r");
  EXPECT_EQ(seen, std::vector<std::string>{"4:10:r"});
  seen.clear();
  Trace::setMessageDisplayer([&](const std::string& s) { seen.push_back("status " + s); });
  // With no printer installed, the path goes to the trace displayer with a space in front, hence
  // the two spaces in the expected "status  a/b".
  Putil::showUpdateStatus("a/b");
  Putil::setUpdateStatusPrinter([&](const std::string& s) { seen.push_back("printer " + s); });
  Putil::showUpdateStatus("c");
  // A null printer brings back the route through the trace displayer, as the text for "d"
  // confirms.
  Putil::setUpdateStatusPrinter(nullptr);
  Putil::showUpdateStatus("d");
  EXPECT_EQ(seen, (std::vector<std::string>{"status  a/b", "printer c", "status  d"}));
  Trace::setMessageDisplayer(Trace::defaultMessageDisplayer);
}

// A source that gives at most 16 KiB per read, as a pipe or socket may.
struct ChunkSource : Channel::Source {
  std::size_t left, pos = 0;
  bool failAtEnd = false;
  explicit ChunkSource(std::size_t n, bool fail = false) : left(n), failAtEnd(fail) {}
  std::size_t read(char* p, std::size_t n) override {
    // The error comes only after the bytes have all been handed out, so a copy fails midway rather
    // than at its first read.
    if (left == 0 && failAtEnd) Failure::raiseCode(5, "read", "src");
    std::size_t k = std::min({n, left, std::size_t(16384)});
    // Each byte follows from its offset alone. 16384 is not a multiple of 251, so a lost or
    // repeated chunk shifts the pattern and shows up in a later byte.
    for (std::size_t i = 0; i < k; i++) p[i] = static_cast<char>((pos + i) % 251);
    pos += k;
    left -= k;
    return k;
  }
  void close() override {}
};

struct Copy {
  // Shared with the sink so that the test can still read the text while the channel is open. It
  // must be declared before out, whose initializer uses it.
  std::shared_ptr<std::string> into = std::make_shared<std::string>();
  Channel::Out out{std::make_unique<Channel::StringSink>(into)};
  std::vector<int> notified;
  // The lambda holds this object's address, so a Copy must stay where it was built; a copied or
  // moved one would report into the old vector.
  std::function<void(int)> notify = [this](int n) { notified.push_back(n); };
};

TEST(Putil, ReadWriteNotifiesPastOneHundredKiB) {
  Channel::In in(std::make_unique<ChunkSource>(250000));
  Copy c;
  Putil::readWrite(in, c.out, c.notify);
  // Bytes may still sit in the channel's buffer, so the string is complete only after this.
  c.out.flush();
  // Six chunks make 98304 bytes, still below 102400, and the seventh takes the count to 114688.
  // After two such rounds 20624 of the 250000 bytes remain and are reported at the end.
  EXPECT_EQ(c.notified, (std::vector<int>{114688, 114688, 20624}));
  ASSERT_EQ(c.into->size(), 250000u);
  EXPECT_EQ((*c.into)[249999], static_cast<char>(249999 % 251));
}

TEST(Putil, ReadWriteBoundedStopsAtTheLength) {
  Channel::In in(std::make_unique<ChunkSource>(300000));
  Copy c;
  Putil::readWriteBounded(in, c.out, 102400, c.notify);
  c.out.flush();
  EXPECT_EQ(c.notified, std::vector<int>{102400});
  EXPECT_EQ(c.into->size(), 102400u);
  // Nothing beyond the length was taken from the input.
  EXPECT_EQ(in.inputChar(), static_cast<char>(102400 % 251));

  Copy none;
  // A length of zero neither notifies nor reads: the next character is the one right after the
  // single byte taken above.
  Putil::readWriteBounded(in, none.out, 0, none.notify);
  EXPECT_TRUE(none.notified.empty());
  EXPECT_EQ(in.inputChar(), static_cast<char>(102401 % 251));

  Channel::In shortIn(std::make_unique<ChunkSource>(1000));
  Copy part;
  // Input that ends early is not an error; the 1000 bytes that did arrive are reported.
  Putil::readWriteBounded(shortIn, part.out, 5000, part.notify);
  EXPECT_EQ(part.notified, std::vector<int>{1000});
}

TEST(Putil, CopyFailures) {
  Channel::In in(std::make_unique<ChunkSource>(10, true));
  Copy c;
  try {
    Putil::readWrite(in, c.out, c.notify);
    FAIL();
  } catch (const Util::Transient& e) {
    EXPECT_TRUE(Util::startswith(e.message(), "Error in readWrite:\n")) << e.message();
  }
  Channel::In in2(std::make_unique<ChunkSource>(10, true));
  EXPECT_THROW(Putil::readWriteBounded(in2, c.out, 100, c.notify), Util::Transient);
  // The notify function's own failures pass as they are.
  Channel::In in3(std::make_unique<ChunkSource>(200000));
  // The input must exceed 100 KiB for notify to run during the copy. Its failure keeps its own
  // type, unlike a read failure, which becomes a Transient.
  EXPECT_THROW(Putil::readWrite(in3, c.out, [](int) { Failure::raiseCode(5, "notify", ""); }),
               Failure::SyscallError);
}

class Quotes : public ::testing::Test {
 protected:
  // The tests here override the process-wide host kind, so it is set up afresh after each one.
  void TearDown() override { Util::init(); }
};

TEST_F(Quotes, UnixAndCygwin) {
  for (bool cygwin : {false, true}) {
    Util::setOsTypeForTesting(cygwin ? Util::OsType::Win32 : Util::OsType::Unix, cygwin);
    // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote
    // added and the quoting opened again.
    EXPECT_EQ(Putil::quotes("it's"), "'it'\\''s'");
    EXPECT_EQ(Putil::quotes(""), "''");
    EXPECT_EQ(Putil::quotes("a \"b\" $c `d` %e%"), "'a \"b\" $c `d` %e%'");
  }
}

TEST_F(Quotes, WindowsCommandInterpreter) {
  Util::setOsTypeForTesting(Util::OsType::Win32, false);
  struct Case {
    std::string in, out;
  };
  // A backslash is doubled only where a quote follows it: at the end of the text and before a '%',
  // where the quotes close. Otherwise it would escape that quote; the one in the middle of C:\a
  // b\c stays single.
  const std::vector<Case> cases = {
      {"it's", "\"it's\""},
      {"", "\"\""},
      {"a b & c | d > e", "\"a b & c | d > e\""},
      {"C:\\dir\\", "\"C:\\dir\\\\\""},
      {"C:\\a b\\c", "\"C:\\a b\\c\""},
      // '%' never stands inside the quotes, and the caret breaks up any
      // variable name around it.
      {"100%", "\"100\"^%\"\""},
      {"%PATH%", "\"\"^%\"PATH\"^%\"\""},
      {"a\\%b", "\"a\\\\\"^%\"b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Putil::quotes(c.in), c.out) << c.in;
  // A double quote or a line break is refused outright instead of being escaped.
  for (const std::string& bad :
       {std::string("say \"hi\" & calc"), std::string("a\nb"), std::string("a\rb")})
    EXPECT_THROW(Putil::quotes(bad), Util::Transient) << bad;
}

}  // namespace
