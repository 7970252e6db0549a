// The program's own buffered channels over in-memory ends.
#include "system/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "system/failure.h"

namespace {

// A handle is a HANDLE or a SOCKET on Windows: no descriptor number may
// pass for one, nor one for a number, without the platform's conversion.
static_assert(!std::is_convertible_v<int, Channel::OsFd>);
static_assert(!std::is_convertible_v<Channel::OsFd, int>);
static_assert(!std::is_convertible_v<Channel::OsFd, std::intptr_t>);
static_assert(!Channel::OsFd().valid());

// A file's channel buffer is the file's size, at least one byte and at
// most the default.
TEST(ChannelBuffer, AFileGetsNoMoreThanItsSize) {
  struct Case {
    std::int64_t size;
    std::size_t buffer;
  };
  const std::int64_t huge = std::int64_t{1} << 40;
  for (const Case& c : {Case{-1, 1}, Case{0, 1}, Case{1, 1}, Case{700, 700}, Case{65535, 65535},
                        Case{65536, 65536}, Case{65537, 65536}, Case{huge, 65536}}) {
    EXPECT_EQ(Channel::bufferForFile(c.size), c.buffer) << c.size;
  }
  EXPECT_EQ(Channel::kDefaultBufferSize, 65536u);
}

// A source that hands out at most `chunk` bytes per read, to cross buffer
// and read boundaries.
struct ChunkSource : Channel::Source {
  ChunkSource(std::string d, std::size_t chunk, int* closes)
      : data(std::move(d)), chunk(chunk), closes(closes) {}
  std::size_t read(char* p, std::size_t n) override {
    std::size_t k = std::min({n, chunk, data.size() - pos});
    std::memcpy(p, data.data() + pos, k);
    pos += k;
    return k;
  }
  void close() override { ++*closes; }
  std::string data;
  std::size_t pos = 0, chunk;
  int* closes;
};

// A sink that records every write it receives and may take only a few
// bytes each time, or fail.
struct RecordingSink : Channel::Sink {
  explicit RecordingSink(std::vector<std::string>* writes, int* closes, std::size_t maxWrite = 0)
      : writes(writes), closes(closes), maxWrite(maxWrite) {}
  std::size_t write(const char* p, std::size_t n) override {
    if (fail) throw Failure::IoError("No space left on device");
    std::size_t k = maxWrite ? std::min(n, maxWrite) : n;
    writes->emplace_back(p, k);
    return k;
  }
  void close() override { ++*closes; }
  std::vector<std::string>* writes;
  int* closes;
  std::size_t maxWrite;
  bool fail = false;
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& w : v) s += w;
  return s;
}

std::unique_ptr<Channel::In> inOf(const std::string& data, std::size_t chunk = 1000,
                                  std::size_t buf = 65536, int* closes = nullptr) {
  static int ignored;
  return std::make_unique<Channel::In>(
      std::make_unique<ChunkSource>(data, chunk, closes ? closes : &ignored), buf);
}

TEST(ChannelIn, InputLine) {
  struct {
    std::string data;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\nbc\n\nlast", {"a", "bc", "", "last"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"", {}},
      {"no line feed", {"no line feed"}},
      {"cr\r\n", {"cr\r"}},
      {std::string("nul\0byte\n", 9), {std::string("nul\0byte", 8)}},
  };
  // Small buffers and reads make lines cross refills.
  for (std::size_t buf : {1, 3, 65536}) {
    for (const auto& c : cases) {
      auto in = inOf(c.data, 2, buf);
      std::vector<std::string> got;
      for (;;) {
        try {
          got.push_back(in->inputLine());
        } catch (const Failure::EndOfFile&) {
          break;
        }
      }
      EXPECT_EQ(got, c.lines) << "buffer " << buf;
      // The end stays the end.
      EXPECT_THROW(in->inputLine(), Failure::EndOfFile);
    }
  }
}

TEST(ChannelIn, ReallyInputAndInputChar) {
  auto in = inOf("0123456789", 3, 4);
  EXPECT_EQ(in->reallyInputString(7), "0123456");
  EXPECT_EQ(in->inputChar(), '7');
  char buf[8];
  // Fewer bytes than asked remain: end of input (the bytes are consumed).
  EXPECT_THROW(in->reallyInput(buf, 3), Failure::EndOfFile);
  EXPECT_THROW(in->inputChar(), Failure::EndOfFile);
  EXPECT_EQ(in->input(buf, sizeof buf), 0u);
  EXPECT_EQ(inOf("")->reallyInputString(0), "");
  EXPECT_THROW(inOf("")->reallyInputString(1), Failure::EndOfFile);
}

TEST(ChannelIn, InputGivesWhatIsThere) {
  auto in = inOf("abcdef", 4);
  char buf[16];
  EXPECT_EQ(in->input(buf, 0), 0u);
  std::size_t n = in->input(buf, sizeof buf);
  EXPECT_GE(n, 1u);
  std::string got(buf, n);
  while ((n = in->input(buf, sizeof buf)) > 0) got.append(buf, n);
  EXPECT_EQ(got, "abcdef");
}

// A read at least as large as the buffer, with nothing buffered, reaches
// the source with the caller's whole size (no copy through the buffer);
// bytes already buffered come first, and the order is kept throughout.
TEST(ChannelIn, LargeReadsGoStraightToTheSourceInOrder) {
  struct SizeSource : ChunkSource {
    using ChunkSource::ChunkSource;
    std::size_t read(char* p, std::size_t n) override {
      asked.push_back(n);
      return ChunkSource::read(p, n);
    }
    std::vector<std::size_t> asked;
  };
  std::string data;
  for (int i = 0; i < 300; i++) data += static_cast<char>('a' + i % 26);
  int closes = 0;
  auto src = std::make_unique<SizeSource>(data, 1000, &closes);
  SizeSource* seen = src.get();
  Channel::In in(std::move(src), 16);
  char buf[200];
  std::string got;
  std::size_t n = in.input(buf, 3);  // fills the buffer: 16 bytes
  got.append(buf, n);
  n = in.input(buf, 100);  // the 13 buffered bytes only
  EXPECT_EQ(n, 13u);
  got.append(buf, n);
  n = in.input(buf, 100);  // straight from the source
  EXPECT_EQ(n, 100u);
  got.append(buf, n);
  while ((n = in.input(buf, 5)) > 0) got.append(buf, n);
  EXPECT_EQ(got, data);
  ASSERT_GE(seen->asked.size(), 2u);
  EXPECT_EQ(seen->asked[0], 16u);
  EXPECT_EQ(seen->asked[1], 100u);
  in.close();
  EXPECT_THROW(in.input(buf, 100), Failure::IoError);
}

TEST(ChannelIn, CloseTwiceAndReadAfterClose) {
  int closes = 0;
  auto in = inOf("line one\nline two\n", 1000, 65536, &closes);
  EXPECT_EQ(in->inputLine(), "line one");
  in->close();
  EXPECT_TRUE(in->isClosed());
  in->close();
  EXPECT_EQ(closes, 1);
  // Buffered bytes do not outlive the channel.
  EXPECT_THROW(in->inputLine(), Failure::IoError);
  char c;
  EXPECT_THROW(in->input(&c, 1), Failure::IoError);
  in.reset();
  EXPECT_EQ(closes, 1);
}

TEST(ChannelIn, StreamsCannotSeek) {
  auto in = inOf("abc");
  try {
    in->seek(1);
    ADD_FAILURE() << "seek on a stream succeeded";
  } catch (const Failure::IoError& e) {
    EXPECT_EQ(e.message(), "Illegal seek");
  }
}

TEST(ChannelIn, DestructorCloses) {
  int closes = 0;
  inOf("x", 1, 16, &closes).reset();
  EXPECT_EQ(closes, 1);
}

TEST(ChannelOut, StreamsCannotSeekAndPendingBytesGoFirst) {
  std::vector<std::string> writes;
  int closes = 0;
  Channel::Out out(std::make_unique<RecordingSink>(&writes, &closes), 8);
  out.output("ab");
  try {
    out.seek(0);
    ADD_FAILURE() << "seek on a stream succeeded";
  } catch (const Failure::IoError& e) {
    EXPECT_EQ(e.message(), "Illegal seek");
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"ab"}));
}

TEST(ChannelOut, BuffersUntilFlush) {
  std::vector<std::string> writes;
  int closes = 0;
  Channel::Out out(std::make_unique<RecordingSink>(&writes, &closes), 8);
  out.output("abc");
  out.outputChar('d');
  EXPECT_TRUE(writes.empty());
  out.flush();
  EXPECT_EQ(writes, (std::vector<std::string>{"abcd"}));
  out.flush();  // nothing pending: no write
  EXPECT_EQ(writes.size(), 1u);
}

TEST(ChannelOut, OrderKeptAcrossBufferOverflowAndLargeWrites) {
  std::vector<std::string> writes;
  int closes = 0;
  Channel::Out out(std::make_unique<RecordingSink>(&writes, &closes), 4);
  out.output("ab");
  out.output(std::string(10, 'X'));  // larger than the buffer
  out.output("cde");
  out.output("fg");  // overflows the buffer
  out.flush();
  EXPECT_EQ(joined(writes), "abXXXXXXXXXXcdefg");
}

TEST(ChannelOut, PartialWritesAreCompleted) {
  std::vector<std::string> writes;
  int closes = 0;
  Channel::Out out(std::make_unique<RecordingSink>(&writes, &closes, 1), 4);
  out.output("hello, world");
  out.output("!");
  out.flush();
  EXPECT_EQ(joined(writes), "hello, world!");
  for (const auto& w : writes) EXPECT_EQ(w.size(), 1u);
}

TEST(ChannelOut, CloseFlushesOnceAndTwiceIsHarmless) {
  std::vector<std::string> writes;
  int closes = 0;
  auto out = std::make_unique<Channel::Out>(std::make_unique<RecordingSink>(&writes, &closes));
  out->output("pending");
  out->close();
  EXPECT_EQ(joined(writes), "pending");
  EXPECT_EQ(closes, 1);
  out->close();
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(out->isClosed());
  EXPECT_THROW(out->output("x"), Failure::IoError);
  EXPECT_THROW(out->flush(), Failure::IoError);
  out.reset();
  EXPECT_EQ(closes, 1);
}

TEST(ChannelOut, DestructorFlushesPendingOutput) {
  std::vector<std::string> writes;
  int closes = 0;
  {
    Channel::Out out(std::make_unique<RecordingSink>(&writes, &closes));
    out.output("left in the buffer");
  }
  EXPECT_EQ(joined(writes), "left in the buffer");
  EXPECT_EQ(closes, 1);
}

TEST(ChannelOut, FailedWriteOnCloseStillClosesTheSink) {
  std::vector<std::string> writes;
  int closes = 0;
  auto sink = std::make_unique<RecordingSink>(&writes, &closes);
  RecordingSink* raw = sink.get();
  Channel::Out out(std::move(sink));
  out.output("data");
  raw->fail = true;
  EXPECT_THROW(out.close(), Failure::IoError);
  EXPECT_EQ(closes, 1);
  EXPECT_NO_THROW(out.close());
  EXPECT_EQ(closes, 1);
}

// Channels opened one after the other reuse the buffers of closed ones:
// each still starts empty, flushes at its own size whatever buffer it got,
// and none sees another's bytes, a channel whose last write failed too.
TEST(ChannelOut, ChannelsOneAfterAnotherKeepTheirOwnBytesAndSizes) {
  struct Step {
    std::size_t size;
    std::string text;
    bool failAtClose;
  };
  const std::vector<Step> steps = {
      {65536, std::string(40000, 'a'), false}, {8, "bcd", false},     {8, "0123456789", false},
      {100, "left behind", true},              {100, "fresh", false}, {65536, "big again", false},
      {1, "xy", false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.text.substr(0, 12));
    std::vector<std::string> writes;
    int closes = 0;
    auto sink = std::make_unique<RecordingSink>(&writes, &closes);
    RecordingSink* raw = sink.get();
    Channel::Out out(std::move(sink), st.size);
    out.output(st.text);
    if (st.text.size() <= st.size) {
      EXPECT_TRUE(writes.empty());  // still buffered: no flush before its own size
    }
    out.output("!");
    if (st.failAtClose) {
      raw->fail = true;
      EXPECT_THROW(out.close(), Failure::IoError);
      continue;
    }
    out.close();
    EXPECT_EQ(joined(writes), st.text + "!");
    for (const std::string& w : writes) {
      if (w.size() > 1) {
        EXPECT_LE(w.size(), std::max(st.size, st.text.size()));
      }
    }
  }
}

TEST(ChannelOut, FailedFlushKeepsUnwrittenBytes) {
  std::vector<std::string> writes;
  int closes = 0;
  auto sink = std::make_unique<RecordingSink>(&writes, &closes);
  RecordingSink* raw = sink.get();
  Channel::Out out(std::move(sink));
  out.output("keep me");
  raw->fail = true;
  EXPECT_THROW(out.flush(), Failure::IoError);
  raw->fail = false;
  out.flush();
  EXPECT_EQ(joined(writes), "keep me");
}

TEST(ChannelString, SinkCollects) {
  auto into = std::make_shared<std::string>();
  {
    Channel::Out out(std::make_unique<Channel::StringSink>(into), 2);
    out.output("abc");
    out.outputChar('\0');
  }
  EXPECT_EQ(*into, std::string("abc\0", 4));
}

}  // namespace
