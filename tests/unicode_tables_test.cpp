// The committed tables are what the generator makes of the installed Unicode
// Character Database, and they hold together as the lookups expect.
#include "unicode_tables.h"

#include <gtest/gtest.h>

#include <string>

#include "system/system.h"
#include "test_support.h"
#include "unicode.h"
#include "test_support.h"

namespace {

using TestSupport::readAll;

std::string readFile(const std::string& path) {
  auto in = System::ops().open_in_bin(path);
  std::string s = readAll(*in);
  in->close();
  return s;
}

TEST(UnicodeTables, GeneratedSourceIsUpToDate) {
  PV_POSIX_ONLY("runs the Python generator on the build host");
  if (!System::file_exists("/usr/share/unicode/UnicodeData.txt"))
    GTEST_SKIP() << "the Unicode data files are not installed";
  const std::string src = PARIVO_SOURCE_DIR;
  auto in = System::ops().open_process_in("python3 '" + src + "/scripts/gen_unicode_tables.py'");
  std::string generated = readAll(*in->out);
  EXPECT_EQ(System::ops().close_process_in(std::move(in)), System::ProcessStatus{})
      << "the generator failed";
  std::string committed = readFile(src + "/src/unicode_tables.cpp");
  ASSERT_FALSE(generated.empty());
  // Not EXPECT_EQ on the texts: a hundred kilobytes of difference helps nobody.
  if (generated != committed) {
    std::size_t i = 0;
    while (i < generated.size() && i < committed.size() && generated[i] == committed[i]) i++;
    std::size_t line = 1;
    for (std::size_t k = 0; k < i; k++) line += committed[k] == '\n';
    ADD_FAILURE() << "src/unicode_tables.cpp differs from the generator's output from line " << line
                  << "; regenerate it with scripts/gen_unicode_tables.py";
  }
}

std::string utf8(unsigned c) {
  std::string s;
  if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
  } else {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  s += static_cast<char>(0x80 | (c & 0x3F));
  return s;
}

// Over every two- and three-byte character: the keys fit the buffer the
// normalization sizes, the folded key is the fold of the decomposition, and
// both mappings are their own fixed points (a key must not change when it is
// normalized again, or stored names would stop finding themselves).
TEST(UnicodeTables, MappingsHoldTogetherOnTheWholeBmp) {
  for (unsigned c = 0x80; c < 0x10000; c++) {
    std::string s = utf8(c);
    std::string d = Unicode::decompose(s), n = Unicode::normalize(s);
    ASSERT_LE(n.size(), 3 * s.size()) << std::hex << c;
    ASSERT_LE(d.size(), 3 * s.size()) << std::hex << c;
    EXPECT_EQ(Unicode::normalize(d), n) << std::hex << c;
    EXPECT_EQ(Unicode::decompose(d), d) << std::hex << c;
    EXPECT_EQ(Unicode::normalize(n), n) << std::hex << c;
    EXPECT_EQ(Unicode::case_sensitive_compare(s, d), 0) << std::hex << c;
    EXPECT_EQ(Unicode::case_insensitive_compare(s, n), 0) << std::hex << c;
  }
}

}  // namespace
