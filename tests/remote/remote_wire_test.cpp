// Wire integers, message ids, tagged units and the registry's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fileinfo.h"
#include "fingerprint.h"
#include "remote.h"
#include "remote_test_support.h"
#include "test_support.h"
#include "update.h"

namespace {

// Gives two lower-case digits per byte, high half first, so that the result can be compared with
// literals such as those in the tables below: the byte 0x6f gives "6f".
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// The inverse of hex: "010000006f" gives five bytes, 01 00 00 00 6f. The division by two drops an
// odd last digit, so literals need whole pairs.
Bytearray::t bytesOfHex(const std::string& h) {
  Bytearray::t b = Bytearray::create(h.size() / 2);
  for (std::size_t i = 0; i < b.length(); i++)
    b.data()[i] = static_cast<unsigned char>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return b;
}

TEST(RemoteWire, IntegerVectors) {
  struct Case {
    int value;
    const char* bytes;
  };
  // The first four bytes are the value, least significant first, and the fifth is the check byte.
  // For example 999999999 is 0x3b9ac9ff, hence ff c9 9a 3b and then the check 13. The last case,
  // 2^30 - 1, is the largest value that fits a signed 31-bit integer.
  const Case cases[] = {
      {0, "0000000011"}, {1, "010000006f"},         {2, "02000000cd"},
      {3, "030000002c"}, {999999999, "ffc99a3b13"}, {1073741823, "ffffff3f32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Remote::outputChunk ch = Remote::encodeInt(c.value);
    EXPECT_EQ(ch.ofs, 0u);
    // Fatal, unlike the line before, because the next line reads ch.len bytes from the buffer.
    ASSERT_EQ(ch.len, Remote::intSize);
    EXPECT_EQ(hex(ch.buf.data(), ch.len), c.bytes);
    // Decoding starts from the literal and not from ch, so a matching change to encoder and
    // decoder still fails here.
    EXPECT_EQ(Remote::decodeInt(bytesOfHex(c.bytes), 0), c.value);
  }
}

TEST(RemoteWire, DecodingEdgeCases) {
  // The top bit of byte 3 is not part of the value.
  EXPECT_EQ(Remote::decodeInt(bytesOfHex("010000806f"), 0), 1);
  // At an offset inside a larger buffer.
  EXPECT_EQ(Remote::decodeInt(bytesOfHex("aaaaffffff3f32"), 2), 1073741823);
  // Bit 30 set: a negative 31-bit number, which no length or id may be.
  Remote::outputChunk m = Remote::encodeInt(-1);
  // With the top bit ignored, the sign has to come from bit 30. The low 31 bits of -1 are all set
  // and would otherwise read as 2147483647.
  EXPECT_EQ(Remote::decodeInt(m.buf, 0), -1);
  try {
    // These are the bytes of 1 with 6e in place of the check byte 6f, so nothing but the check can
    // cause the refusal.
    Remote::decodeInt(bytesOfHex("010000006e"), 0);
    ADD_FAILURE() << "a bad check byte was accepted";
  } catch (const Util::Fatal& e) {
    EXPECT_TRUE(Util::startswith(e.message(), "Protocol error: corrupted message received;\n"))
        << e.message();
  }
  // Too few bytes left in a unit: refused, not read past the end.
  EXPECT_THROW(Remote::decodeInt(bytesOfHex("01000000"), 0), Util::Fatal);
}

// Ids come from one shared counter, so the test sets it before each part. A new id is the counter
// plus one, until 999999999 has been given out; the next is then 2, and the wrap hands out neither
// 0 nor 1.
TEST(RemoteWire, MessageIdsWrap) {
  Remote::setMsgIdCounterForTesting(1);
  EXPECT_EQ(Remote::newMsgId(), 2);
  EXPECT_EQ(Remote::newMsgId(), 3);
  Remote::setMsgIdCounterForTesting(999999998);
  EXPECT_EQ(Remote::newMsgId(), 999999999);
  EXPECT_EQ(Remote::newMsgId(), 2);
  EXPECT_EQ(Remote::newMsgId(), 3);
}

TEST(RemoteWire, ResultKindUnit) {
  Remote::chunks out;
  Remote::rspUnit().write(Remote::NormalResult{}, out);
  // A unit is written as three chunks: the encoded length, the tag and the marshaled value. The
  // length counts the last two but not itself, here 3 + 21 = 24. The size check is fatal because
  // the chunks are indexed next.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(Remote::decodeInt(out[0].buf, 0), 24);
  EXPECT_EQ(out[1].len, 3u);
  EXPECT_EQ(out[2].len, 21u);
}

// The tag check takes the first three bytes and ignores the rest, so the message quotes "xyz"
// alone. A unit shorter than a tag is refused in the same way, quoting what there is with the
// newline escaped.
TEST(RemoteWire, UnitWithAnotherTag) {
  Bytearray::t unit = Bytearray::of_string("xyz\n1234");
  TestSupport::expectFailure<Util::Fatal>([&] { Remote::rspUnit().read(unit); },
                                          "[safeUnmarshal] expected 'rsp' but got 'xyz'");
  TestSupport::expectFailure<Util::Fatal>(
      [&] { Remote::rspUnit().read(Bytearray::of_string("r\n")); },
      "[safeUnmarshal] expected 'rsp' but got 'r\\n'");
}

TEST(RemoteWire, IllTypedValueIsAProtocolError) {
  // A unit with the right tag whose payload is a string, not a kind.
  Remote::chunks out;
  out.push_back({Bytearray::of_string("rsp"), 0, 3});
  Remote::defaultMarshalingFunctions<std::string>::marshal("hello", out);
  // The reader gets the tag and the value with no length in front, unlike what write puts out. The
  // tag was pushed first, so out[1] is the marshaled string.
  std::string bytes = "rsp" + Bytearray::to_string(out[1].buf);
  try {
    Remote::rspUnit().read(Bytearray::of_string(bytes));
    ADD_FAILURE() << "an ill-typed value was accepted";
  } catch (const Remote::ProtocolError& e) {
    EXPECT_TRUE(Util::startswith(e.message(), "Protocol error: the value of a 'rsp' unit"))
        << e.message();
  }
  // Truncated payload.
  EXPECT_THROW(Remote::rspUnit().read(Bytearray::of_string(bytes.substr(0, bytes.size() - 2))),
               Remote::ProtocolError);
}

// The test commands have to be registered first: the refusals of echo, collect and collectPing
// depend on those names being taken.
TEST(RemoteWire, RegistrationsAreUnique) {
  RemoteTest::cmds();
  TestSupport::expectFailure<Util::Fatal>([] { Remote::registerTag("rsp"); },
                                          "tag rsp is already registered");
  TestSupport::expectFailure<Util::Fatal>(
      [] {
        Remote::registerServerCmd<int, int>(
            "echo", [](Remote::connection, int x) { return Lwt::return_(x); });
      },
      "echo already registered!");
  TestSupport::expectFailure<Util::Fatal>(
      [] { Remote::registerStreamCmd<int>("collect", [](Remote::connection, int) {}); },
      "collect already registered!");
  // A stream command's check-back name is taken too.
  TestSupport::expectFailure<Util::Fatal>(
      [] {
        Remote::registerServerCmd<int, int>(
            "collectPing", [](Remote::connection, int x) { return Lwt::return_(x); });
      },
      "collectPing already registered!");
}

// The cleanup runs for Transient and Fatal failures only; success and other exceptions pass
// through without it. When it succeeds the first failure is kept, so "t" stays "t". When it fails
// itself, the outcome becomes a Fatal.
TEST(RemoteThread, UnwindProtect) {
  struct Case {
    const char* name;
    std::function<Lwt::thread<void>()> action;
    bool cleanupFails;
    bool cleanupRuns;
    // Also left empty when the cleanup fails, since only the type of the outcome is checked then.
    std::string failure;  // printed form of the outcome
  };
  // Generic in the exception, so that the thread fails with the exact type given, which decides
  // whether the cleanup runs.
  auto fails = [](auto e) { return [e]() -> Lwt::thread<void> { return Lwt::failWith<void>(e); }; };
  const std::vector<Case> cases = {
      {"success", [] { return Lwt::return_unit(); }, false, false, ""},
      {"transient", fails(Util::Transient("t")), false, true, "t"},
      {"fatal", fails(Util::Fatal("f")), false, true, "f"},
      {"other failure", fails(Failure::InvalidArgument("inv")), false, false, "inv"},
      {"cleanup fails", fails(Util::Transient("t")), true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    auto t = Remote::Thread::unwindProtect(c.action, [&](std::exception_ptr) {
      ran = true;
      if (c.cleanupFails) return Lwt::failWith<void>(Util::Transient("cleanup broke"));
      return Lwt::return_unit();
    });
    // Neither the actions nor the cleanup wait for anything, so the outcome can be examined here
    // without running the event loop.
    EXPECT_EQ(ran, c.cleanupRuns);
    if (c.failure.empty() && !c.cleanupFails) {
      EXPECT_TRUE(t.isReturned());
    } else if (c.cleanupFails) {
      ASSERT_TRUE(t.isFailed());
      EXPECT_THROW(std::rethrow_exception(t.failure()), Util::Fatal);
    } else {
      ASSERT_TRUE(t.isFailed());
      try {
        std::rethrow_exception(t.failure());
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), c.failure);
      }
    }
  }
}

// With an empty host the function runs in this process and its thread has already finished, so the
// value can be read at once. For a named host without a connection the call itself throws, before
// there is a thread to examine.
TEST(RemoteHostCmd, EmptyHostRunsHere) {
  auto cmd = Remote::registerHostCmd<int, int>("hostDouble",
                                               [](int x) -> Lwt::thread<int> { co_return 2 * x; });
  auto t = cmd("", 21);
  ASSERT_TRUE(t.isReturned());
  EXPECT_EQ(t.value(), 42);
  TestSupport::expectFailure<Util::Fatal>([&] { auto r = cmd("nohost", 1); },
                                          "Remote.hostConnection");
}

// The bound of a value's decoded cost stays far above what honest traffic
// costs: the archive of a directory of many files, the bulk of the largest
// honest messages, counts a fraction of the cost a byte may have.
TEST(RemoteWire, AnHonestArchiveDecodesWellWithinTheCostBound) {
  TestSupport::ScratchDir dir("cost");
  TestSupport::writeFile(dir.path() + "/f", "contents");
  Fspath::t root = Fspath::localString2fspath(dir.path());
  Props::t props = Fileinfo::get(false, root, Path::localFromWire("f")).props;
  std::vector<Update::NameMapEntry> files;
  // Counting from 100000 keeps each number at six digits, so the names are made in ascending
  // order, ready for ofSorted. With plain numbers "file10.cpp" would come before "file9.cpp".
  for (int i = 0; i < 20000; i++) {
    std::string digest(16, static_cast<char>(i & 0xff));
    Update::ArchiveFile f{props,
                          Os::fullfingerprint{Fingerprint::ofDigest(digest), Fingerprint::ofDigest(digest)},
                          Fileinfo::InodeStamp{i}, Osx::NoRess{}};
    files.push_back(Update::NameMapEntry{
        Name::fromString("file" + std::to_string(100000 + i) + ".cpp"), Update::ArchiveValue(f)});
  }
  Update::archive a = Update::ArchiveDir{props, Update::NameMap::ofSorted(std::move(files))};
  Bytearray::t b = Bytearray::marshal(a, Marshal::Sharing::Off);
  Marshal::Header h = Bytearray::checkBlock(b, 0);
  // The reader starts after the header, which checkBlock has already examined. The cost is taken
  // once the whole archive is decoded, so it covers all the entries.
  Marshal::Reader r(b.data() + Marshal::kHeaderSize, h);
  Update::archive back;
  r.read(back);
  r.finish();
  double perByte = double(r.cost()) / double(b.length());
  RecordProperty("decodeCostPerByte", std::to_string(perByte));
  // The factor of two demands a margin: the cost per byte must stay under half of what is allowed.
  // The next check applies the limit computed for this very length.
  EXPECT_LT(perByte * 2, double(Remote::kDecodeCostPerByte)) << perByte;
  EXPECT_LT(r.cost(), Remote::decodeCostLimit(b.length()));
}

}  // namespace
