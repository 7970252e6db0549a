// Many files streamed through a server in one run of the text program: the
// transfers overlap on the connection (one file's data goes while another's
// answer travels), and each must still arrive whole and alone. A failing
// file fails its item only, and a run killed while a file streams leaves a
// partial copy that the next run completes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/program_support.h"
#include "os.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::has;
using TestSupport::Outcome;
using TestSupport::Program;
using TestSupport::readFile;
using TestSupport::writeFile;

// Bytes that differ from file to file and from offset to offset, so that a
// chunk delivered to the wrong file or out of order shows.
std::string contents(std::uint32_t seed, std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Every regular file below the root, by its path relative to it.
std::map<std::string, std::string> filesOf(const std::string& root) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) m[fs::relative(e.path(), root).string()] = readFile(e.path().string());
  return m;
}

// The names of the files that differ or are missing on one side.
std::string differences(const std::map<std::string, std::string>& want,
                        const std::map<std::string, std::string>& got) {
  std::string s;
  for (const auto& [name, data] : want) {
    auto it = got.find(name);
    if (it == got.end())
      s += "  missing: " + name + "\n";
    else if (it->second != data)
      s += "  different: " + name + "\n";
  }
  for (const auto& [name, data] : got)
    if (!want.count(name)) s += "  extra: " + name + "\n";
  return s;
}

// The sizes around the edges of one stream chunk (a token buffer of 65,500
// bytes) and of the connection's 16 KB buffer, empty files, and files of
// several chunks.
const std::size_t kSizes[] = {0,     1,     100,    16383,  16384,  16385,  65499,
                              65500, 65501, 131000, 131001, 300000, 1 << 20, 3 << 20};

// Which replica holds the files: a (the client sends them to the server)
// or b (the server sends them to the client).
class Streaming : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { PV_POSIX_ONLY("the fake remote shell is a shell script"); }
  bool fromServer() const { return GetParam(); }
  std::string source(const Program& p, const std::string& f = "") const {
    return fromServer() ? p.b(f) : p.a(f);
  }
  std::string destination(const Program& p) const { return fromServer() ? p.a() : p.b(); }
};

// Directories of files of every size, dealt out so that neighbours in the
// propagation order differ in size: they are in flight together, and each
// arrives with its own bytes.
TEST_P(Streaming, InterleavedTransfersAllArriveIntact) {
  Program p("e2estream");
  std::uint32_t seed = 1;
  for (int d = 0; d < 12; d++) {
    std::string dir = "d" + std::to_string(d);
    fs::create_directories(source(p, dir + "/sub"));
    for (std::size_t i = 0; i < std::size(kSizes); i++) {
      std::size_t n = kSizes[(i * 5 + d) % std::size(kSizes)];
      writeFile(source(p, dir + "/f" + std::to_string(i)), contents(seed++, n));
    }
    writeFile(source(p, dir + "/sub/small"), contents(seed++, 10));
  }
  for (int i = 0; i < 30; i++)
    writeFile(source(p, "top" + std::to_string(i)), contents(seed++, kSizes[i % std::size(kSizes)]));
  Outcome r = p.run(true);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(differences(filesOf(source(p)), filesOf(destination(p))), "");
  // The next run finds both replicas as the archives say.
  Outcome again = p.run(true);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_TRUE(has(again.out + again.err, "Nothing to do")) << again.out << again.err;
}

// Among many small files, three fail while the others stream around them:
// one by the test build's seam before its transfer starts, one whose
// source became a directory (its stream fails at the source), one whose
// source grew (its copy does not match what detection saw). Each fails its
// own item only, the others arrive whole, and the next run brings the
// three.
TEST_P(Streaming, FailingFilesFailTheirItemsOnly) {
  Program p("e2estreamfail");
  std::map<std::string, std::string> want;
  for (int i = 0; i < 200; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", i);
    std::string data = contents(static_cast<std::uint32_t>(i), 1 + (i * 7919) % 70000);
    writeFile(source(p, name), data);
    want[name] = data;
  }
  std::string src = source(p);
  std::string changes = "rm " + Putil::quotes(src + "/f150") + " && mkdir " +
                        Putil::quotes(src + "/f150") + " && printf 'grown by the test' >> " +
                        Putil::quotes(src + "/f160");
  Outcome r = p.runArgs(
      [&] {
        std::vector<std::string> a = p.roots(true);
        a.push_back("-batch");
        return a;
      }(),
      "/dev/null",
      "PARIVO_TEST_FAIL_PATH=f100 PARIVO_TEST_BEFORE_PROPAGATION=" + Putil::quotes(changes) + " ");
  std::string all = r.out + r.err;
  EXPECT_NE(r.code, 0) << all;
  EXPECT_TRUE(has(all, "197 items transferred, 0 skipped, 3 failed")) << all;
  for (const char* f : {"f100", "f150", "f160"}) {
    EXPECT_TRUE(has(all, std::string("Failed [") + f + "]")) << f << "\n" << all;
    want.erase(f);
  }
  std::map<std::string, std::string> got = filesOf(destination(p));
  // The copy of the file that grew is a temporary the next run removes.
  std::erase_if(got, [](const auto& e) { return e.first.rfind(Os::tempFilePrefix, 0) == 0; });
  for (const char* f : {"f100", "f150", "f160"}) EXPECT_EQ(got.erase(f), 0u) << f;
  EXPECT_EQ(differences(want, got), "");

  // Nothing of the failed items stays behind after the next run, which
  // brings them.
  Outcome again = p.run(true);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(differences(filesOf(source(p)), filesOf(destination(p))), "");
}

INSTANTIATE_TEST_SUITE_P(Direction, Streaming, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("FromTheServer") : std::string("ToTheServer");
                         });

// The client killed while a large file streams to the server, after more
// than a resumable prefix of it went: the server keeps what arrived, and
// the next run completes the file from there (its log says how much it
// kept) and brings the rest.
TEST(StreamingKilled, TheNextRunResumesTheFileThatWasStreaming) {
  PV_POSIX_ONLY("the fake remote shell is a shell script");
#ifndef _WIN32
  Program p("e2estreamkill");
  // The remote shell holds a lock for as long as its server runs, so that
  // the test can wait for the server to have ended.
  writeFile(p.at("fakessh"), "#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\nPARIVO='" +
                                 p.at("serverdir") + "' exec flock " +
                                 Putil::quotes(p.at("serverlock")) + " \"$1\" \"$2\"\n");
  const std::string big = contents(7, 12 << 20);
  writeFile(p.a("0big"), big);
  for (int i = 0; i < 50; i++) writeFile(p.a("f" + std::to_string(i)), contents(100 + i, 5000));
  std::vector<std::string> args = p.roots(true);
  args.push_back("-batch");
  auto c = System::ops().open_process_full(
      p.command(args, "/dev/null", "PARIVO_TEST_PAUSE=sendResumable ", true));
  std::string out;
  char buf[4096];
  while (!has(out, "[test] paused at sendResumable")) {
    std::size_t n = c->out->input(buf, sizeof buf);
    ASSERT_NE(n, 0u) << out;
    out.append(buf, n);
  }
  EXPECT_EQ(TestSupport::runCommand("kill -KILL " + std::to_string(c->pid()), {}).code, 0);
  out += TestSupport::readAll(*c->out);
  System::ProcessStatus st = System::ops().close_process_full(std::move(c));
  EXPECT_EQ(st.kind, System::ProcessStatus::Kind::Signaled) << out;
  // The server has seen its client go and ended.
  EXPECT_EQ(TestSupport::runCommand("flock " + Putil::quotes(p.at("serverlock")) + " true", {}).code,
            0);
  std::vector<std::uintmax_t> partial;
  for (const auto& e : fs::directory_iterator(p.b()))
    if (e.path().filename().string().rfind(Os::tempFilePrefix, 0) == 0 && e.is_regular_file())
      partial.push_back(e.file_size());
  ASSERT_EQ(partial.size(), 1u) << out;
  EXPECT_GT(partial[0], std::uintmax_t(1) << 20);
  EXPECT_LT(partial[0], big.size());

  // A user removes the killed run's locks, as its messages ask.
  for (const std::string& d : {p.at("pd"), p.at("serverdir")})
    if (fs::exists(d))
      for (const auto& e : fs::directory_iterator(d))
      if (e.path().filename().string().rfind("lk", 0) == 0) fs::remove(e.path());
  Outcome next = p.run(true, {"-debug", "copy"});
  std::string all = next.out + next.err;
  EXPECT_EQ(next.code, 0) << all;
  EXPECT_TRUE(has(all, "Keeping " + std::to_string(partial[0]) + " bytes previously transferred"))
      << all;
  EXPECT_EQ(readFile(p.b("0big")), big);
  EXPECT_EQ(differences(filesOf(p.a()), filesOf(p.b())), "");
#endif
}

}  // namespace
