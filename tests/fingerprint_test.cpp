/*
 * Checks fingerprints of whole files and of byte ranges, the pseudo fingerprints made from a path
 * and a number, and the hash and wire encoding of both. The file tests write into a scratch
 * directory, fingerprint the result and compare it with known MD5 values or with Digest::string
 * over the same bytes. Failure tests match the complete message, since its wording shows which
 * step refused. The remaining tests touch no files and work on paths and byte strings alone.
 */
#include "fingerprint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pbase/marshal.h"
#include "pbase/util.h"
#include "system/digest.h"
#include "test_support.h"

namespace {

using TestSupport::expectFailure;

// Gives hex digits for a digest only: toString returns a pseudo fingerprint's bytes as they are,
// and an empty string for the dummy.
std::string hex(const Fingerprint::t& f) {
  return Fingerprint::toString(f);
}

class FingerprintTest : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& data) {
    // The stream is a temporary, so the file is closed when the statement ends and a fingerprint
    // taken next sees all the data. Binary mode keeps the bytes free of newline translation.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
  }
  Fspath::t at(const std::string& name) const {
    return Fspath::concat(root_, Path::forceLocal(Path::fromString(name)));
  }
  // The order of these three members matters: each is initialized from the one before it, and
  // members are initialized in the order of declaration.
  TestSupport::ScratchDir scratch_{"parivo-fp-"};
  const std::string dir_ = scratch_.path();
  const Fspath::t root_ = Fspath::localString2fspath(dir_);
};

// The RFC 1321 test suite is the oracle for whole files.
TEST_F(FingerprintTest, WholeFiles) {
  struct Case {
    const char* data;
    const char* md5;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    // Each row reuses the name; opening the stream truncates the file, so nothing of a longer
    // earlier text remains.
    write("f", c.data);
    Fingerprint::t f = Fingerprint::file(root_, Path::forceLocal(Path::fromString("f")));
    EXPECT_EQ(hex(f), c.md5) << c.data;
    EXPECT_FALSE(Fingerprint::ispseudo(f));
  }
}

TEST_F(FingerprintTest, WholeFileFailureNamesThePath) {
  PV_POSIX_ONLY("texts of POSIX paths and of channel failures");
  // The message names the operation and the full path, then on a second line the system's error
  // with the failing call in brackets.
  expectFailure<Util::Transient>(
      [&] { Fingerprint::file(root_, Path::forceLocal(Path::fromString("none"))); },
      "Error in digesting " + dir_ + "/none:\nNo such file or directory [open(" + dir_ + "/none)]");
}

TEST_F(FingerprintTest, Subfiles) {
  std::string data;
  // The i / 256 term shifts each run of 256 bytes by one against the run before: byte 0 is 0 and
  // byte 256 is 1. A read displaced by one run would therefore give another digest.
  for (int i = 0; i < 300000; i++) data.push_back(static_cast<char>(i * 7 + i / 256));
  write("f", data);
  const std::int64_t n = static_cast<std::int64_t>(data.size());
  struct Case {
    std::int64_t offset, length;
  };
  // Ranges inside one read buffer, across buffers, to the very end, empty.
  const Case cases[] = {{0, 0},          {0, 1},     {0, n}, {1, n - 1},   {65535, 2},
                        {70000, 200000}, {n - 1, 1}, {n, 0}, {n + 1000, 0}};
  for (const Case& c : cases) {
    // The offset is clamped because substr throws when it starts past the end; for n + 1000 with
    // length 0 this gives the empty string. An empty range past the end is thus expected to
    // succeed.
    std::string want = Digest::string(
        std::string_view(data).substr(std::min<std::int64_t>(c.offset, n), c.length));
    EXPECT_EQ(Fingerprint::subfile(at("f"), c.offset, c.length).bytes(), want)
        << c.offset << "+" << c.length;
  }
  // Ties the empty range to a fixed digest, independent of Digest::string, which supplied the
  // expectations above.
  EXPECT_EQ(hex(Fingerprint::subfile(at("f"), 5, 0)), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(FingerprintTest, SubfileTruncation) {
  PV_POSIX_ONLY("texts of POSIX paths and of channel failures");
  write("f", "0123456789");
  const std::string text = "Error in digesting subfile '" + dir_ + "/f': truncated file";
  // The file has 10 bytes, and the first three ranges each end at 11. The last offset, 2^33, would
  // become 0 if cut to 32 bits, and reading one byte there would wrongly succeed.
  for (auto [offset, length] :
       {std::pair<std::int64_t, std::int64_t>{0, 11}, {9, 2}, {10, 1}, {std::int64_t{1} << 33, 1}})
    expectFailure<Util::Transient>([&] { Fingerprint::subfile(at("f"), offset, length); }, text);
}

// A symbolic link in the place of the file is not followed: another file
// must not pass for the one being fingerprinted.
TEST_F(FingerprintTest, SubfileDoesNotFollowALink) {
  PV_POSIX_ONLY("symbolic links");
  write("other", "0123456789");
  // The target has the ten bytes asked for, so following the link would succeed; only the refusal
  // to follow it can make this fail.
  std::filesystem::create_symlink("other", dir_ + "/f");
  expectFailure<Util::Transient>(
      [&] { Fingerprint::subfile(at("f"), 0, 10); },
      "Error in digesting subfile:\nToo many levels of symbolic links [open(" + dir_ + "/f)]");
}

// The length is checked before the file is opened: a missing file shows
// which check failed.
TEST_F(FingerprintTest, SubfileLengthLimit) {
  PV_POSIX_ONLY("texts of POSIX paths and of channel failures");
  EXPECT_EQ(Fingerprint::kMaxSubfileLength, 1073741823);
  // One past the limit is refused without any mention of open, although the file is missing.
  expectFailure<Util::Transient>(
      [&] { Fingerprint::subfile(at("none"), 0, Fingerprint::kMaxSubfileLength + 1); },
      "File '" + dir_ + "/none' too big for fingerprinting");
  // The limit itself is allowed, so the call gets as far as opening the file and fails there.
  expectFailure<Util::Transient>(
      [&] { Fingerprint::subfile(at("none"), 0, Fingerprint::kMaxSubfileLength); },
      "Error in digesting subfile:\nNo such file or directory [open(" + dir_ + "/none)]");
  // Length 0 still opens the file.
  expectFailure<Util::Transient>(
      [&] { Fingerprint::subfile(at("none"), 0, 0); },
      "Error in digesting subfile:\nNo such file or directory [open(" + dir_ + "/none)]");
  // A negative offset or length counts as a caller's mistake, reported as an invalid argument and
  // not as a Transient failure, again before the missing file is noticed.
  TestSupport::expectInvalidArgument([&] { Fingerprint::subfile(at("none"), -1, 1); },
                                     "Fingerprint.subfile");
  TestSupport::expectInvalidArgument([&] { Fingerprint::subfile(at("none"), 0, -1); },
                                     "Fingerprint.subfile");
}

TEST(Fingerprint, Pseudo) {
  Fingerprint::t p = Fingerprint::pseudo(Path::fromString("a/b"), 0);
  EXPECT_EQ(p.bytes(), "LEN0@" + Digest::string("a/b"));
  // Three bytes of "LEN", one digit, the "@" and a 16-byte digest of the path.
  EXPECT_EQ(p.bytes().size(), 21u);
  EXPECT_TRUE(Fingerprint::ispseudo(p));
  EXPECT_EQ(Fingerprint::toString(p), p.bytes());
  // 2^40 does not fit in 32 bits, so its full decimal form shows that the number is not cut.
  Fingerprint::t big = Fingerprint::pseudo(Path::fromString("a/b"), std::int64_t{1} << 40);
  EXPECT_EQ(big.bytes(), "LEN1099511627776@" + Digest::string("a/b"));
  EXPECT_NE(big, p);
  // Equal path and number give equal fingerprints; the next line changes only the path and must
  // differ.
  EXPECT_EQ(Fingerprint::pseudo(Path::fromString("a/b"), 0), p);
  EXPECT_NE(Fingerprint::pseudo(Path::fromString("a/c"), 0), p);
  EXPECT_FALSE(Fingerprint::ispseudo(Fingerprint::dummy()));
  EXPECT_EQ(Fingerprint::toString(Fingerprint::dummy()), "");
}

// One digest in 2^24 begins with the bytes "LEN"; it is still a digest.
TEST(Fingerprint, DigestBeginningWithLenIsNoPseudo) {
  // 3 + 13 bytes make the 16 of a digest, so a test for the prefix alone would get this one wrong.
  std::string d = "LEN" + std::string(13, '\x9c');
  Fingerprint::t f = Fingerprint::ofDigest(d);
  EXPECT_FALSE(Fingerprint::ispseudo(f));
  EXPECT_EQ(Fingerprint::toString(f), "4c454e" + Digest::toHex(std::string(13, '\x9c')));
}

TEST(Fingerprint, Hash) {
  // The dummy has no bytes to hash and gets a fixed value instead.
  EXPECT_EQ(Fingerprint::hash(Fingerprint::dummy()), 1234577);
  struct Case {
    std::string bytes;
    int hash;
  };
  // The hash is the first three bytes, lowest first: 1 + 2 * 256 + 3 * 65536 is 0x030201. The rows
  // with 0x80 and 0xff fail if bytes are taken as signed. The explicit length 3 is needed because
  // the literal contains a zero byte.
  const Case cases[] = {
      {std::string("\x01\x02\x03") + std::string(13, 'z'), 0x030201},
      {std::string(16, '\xff'), 0xffffff},
      {std::string("\x80\x00\x80", 3) + std::string(13, '\0'), 0x800080},
  };
  for (const Case& c : cases) EXPECT_EQ(Fingerprint::hash(Fingerprint::ofDigest(c.bytes)), c.hash);
  // "LEN": 'L' + 256 'E' + 65536 'N'.
  EXPECT_EQ(Fingerprint::hash(Fingerprint::pseudo(Path::fromString("x"), 7)),
            'L' + 256 * 'E' + 65536 * 'N');
}

TEST(Fingerprint, EncodingChecksReceivedFingerprints) {
  const Fingerprint::t good[] = {Fingerprint::dummy(), Fingerprint::ofDigest(Digest::string("x")),
                                 Fingerprint::pseudo(Path::fromString("a/b"), 12345),
                                 Fingerprint::pseudo(Path::fromString("a/b"), -1)};
  for (const Fingerprint::t& f : good) {
    std::string wire = Marshal::to_string(f);
    // A fingerprint is encoded exactly like a plain string of its bytes, which lets the second
    // half of this test feed in malformed ones by marshalling strings.
    EXPECT_EQ(wire, Marshal::to_string(f.bytes()));
    EXPECT_EQ(Marshal::from_string<Fingerprint::t>(wire), f);
  }
  const std::string d = Digest::string("x");
  // In order: too short, 17 bytes, 15 bytes, no number, a letter for a number, the digest ahead of
  // the "@", a digest one byte too long, and a minus sign without digits. A pseudo fingerprint for
  // -1 is accepted above, so the sign alone is not the fault.
  const std::string bad[] = {"ab",        d + "z",           d.substr(1),       "LEN@" + d,
                             "LENx@" + d, "LEN12" + d + "@", "LEN1@" + d + "z", "LEN-@" + d};
  for (const std::string& b : bad)
    expectFailure<Marshal::Error>(
        [&] { Marshal::from_string<Fingerprint::t>(Marshal::to_string(b)); },
        "input_value: bad fingerprint");
}

}  // namespace
