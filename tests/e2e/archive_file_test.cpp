// A replica's archive file many pieces long, as real runs leave it: the
// next run reads it and finds nothing to do; one cut short or changed well
// inside it, past its first pieces, is refused with the damage text and
// nothing is synchronized. Names of every length are kept, locally and
// through a server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program_support.h"
#include "pbase/marshal.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::has;
using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::readFile;
using TestSupport::writeFile;

const std::string kDamagedTail = "): throw away archives on both machines and try again";

std::vector<std::string> archiveFiles(const Program& p) {
  std::vector<std::string> out;
  for (const std::string& d : {p.pd(""), p.at("serverdir")}) {
    if (!fs::exists(d)) continue;
    for (const auto& e : fs::directory_iterator(d))
      if (e.path().filename().string().rfind("ar", 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// Where the body's data starts: after three header lines and the value's
// own header.
std::size_t dataStart(const std::string& bytes) {
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) at = bytes.find('\n', at) + 1;
  return at + Marshal::kHeaderSize;
}

std::string allOf(const Outcome& r) {
  return r.out + r.err;
}

TEST(ArchiveFile, ALongArchiveIsReadAndADamagedOneRefused) {
#ifdef _WIN32
  // The fake remote shell is a shell script.
  const bool rows[] = {false};
#else
  const bool rows[] = {false, true};
#endif
  for (bool remote : rows) {
    SCOPED_TRACE(remote ? "through a server" : "locally");
    Program p("e2e-archive-file");
    const std::string e = "\xC3\xA9";
    std::vector<std::string> names;
    for (int d = 0; d < 20; ++d) {
      fs::create_directories(p.a("dir" + std::to_string(d)));
      for (int f = 0; f < 100; ++f) {
        std::string name = "n" + std::to_string(d * 100 + f) + "-";
        switch (f % 5) {
          case 0: name += std::string(15 - name.size(), 'x'); break;       // fills the place
          case 1: name += std::string(16 - name.size(), 'y'); break;       // one byte more
          case 2: name += std::string(14 - name.size(), 'z') + e; break;   // a character across
          case 3: name += std::string(200, 'w'); break;                    // long
          default: break;                                                  // short
        }
        std::string rel = "dir" + std::to_string(d) + "/" + name;
        writeFile(p.a(rel), "contents of " + std::to_string(d * 100 + f));
        names.push_back(rel);
      }
    }
    Outcome first = p.run(remote);
    ASSERT_EQ(first.code, 0) << allOf(first);
    for (const std::string& rel : names) ASSERT_TRUE(fs::exists(p.b(rel))) << rel;
    Outcome again = p.run(remote);
    ASSERT_EQ(again.code, 0) << allOf(again);
    EXPECT_TRUE(has(allOf(again), "Nothing to do: replicas have not changed since last sync."))
        << allOf(again);

    std::vector<std::string> files = archiveFiles(p);
    ASSERT_EQ(files.size(), 2u);
    for (const std::string& file : files) {
      SCOPED_TRACE(file);
      const std::string good = readFile(file);
      std::size_t data = dataStart(good);
      ASSERT_GT(good.size(), data + 3 * Marshal::kPiece);
      // A name well past the first pieces; changing one of its letters
      // leaves a body that decodes but no longer matches its checksum.
      // (dir9 is the last directory in name order.) The new letter is
      // another letter, not the same one in upper case: where names are
      // compared without case (Windows), the checksum does not see case.
      const std::string mark = "n950-";
      std::size_t name = good.find(mark, data + 2 * Marshal::kPiece);
      ASSERT_NE(name, std::string::npos);
      std::string changed = good;
      changed[name + mark.size()] = 'q';
      struct Case {
        std::string what, bytes, refusal;
      };
      const std::vector<Case> cases = {
          {"cut past the second piece", good.substr(0, data + 2 * Marshal::kPiece + 5),
           "input_value: truncated object"},
          {"cut one byte before its end",
           good.substr(0, data + Marshal::data_size(good, static_cast<std::ptrdiff_t>(
                                                         data - Marshal::kHeaderSize)) -
                              1),
           "input_value: truncated object"},
          {"a name changed", changed, "its contents do not match their checksum"},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(file, c.bytes);
        writeFile(p.a("dir0/new"), "a file the refused run must not copy");
        Outcome r = p.run(remote);
        EXPECT_NE(r.code, 0) << allOf(r);
        EXPECT_TRUE(has(allOf(r), "Archive file seems damaged (" + c.refusal + kDamagedTail))
            << allOf(r);
        EXPECT_FALSE(fs::exists(p.b("dir0/new")));
        fs::remove(p.a("dir0/new"));
      }
      writeFile(file, good);
    }
    Outcome last = p.run(remote);
    EXPECT_TRUE(has(allOf(last), "Nothing to do: replicas have not changed since last sync."))
        << allOf(last);
  }
}

}  // namespace
