#include "fpcache.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <filesystem>
#include <string>

#include "fault_ops.h"
#include "fs.h"
#include "pbase/marshal.h"
#include "pbase/prefs.h"
#include "temp_replica.h"

namespace {

class FpcacheTest : public TestSupport::TempReplica {
 protected:
  void TearDown() override {
    Fpcache::finish();
    TestSupport::TempReplica::TearDown();
  }
  // Files are dated in the past: one written in the second of its check is
  // read twice, by design.
  void put(const std::string& rel, const std::string& data, double mtime = 1600000000.0) {
    write(rel, data);
    Fs::utimes(Fspath::localString2fspath(abs(rel)), mtime, mtime);
  }
  System::fspath cacheFile() const { return abs("fp"); }
  void open(bool use = true, bool ignoreArchives = false) {
    Fpcache::init(use, ignoreArchives, cacheFile());
  }
  Fileinfo::t info(const std::string& rel) { return Fileinfo::get(true, root_, p(rel)); }
  // The entry fingerprinting would give for a real file, saved under any path.
  Fpcache::entry entryOf(const std::string& rel) {
    Fileinfo::t i = info(rel);
    auto [fresh, fp] = Os::safeFingerprint(root_, p(rel), i, std::nullopt);
    return {fresh.props, fp, Fileinfo::stamp(fresh), Osx::stamp(fresh.osxInfo)};
  }
  // How many times fingerprinting rel read its data.
  int readsOf(const std::string& rel, std::optional<bool> newFile = std::nullopt) {
    TestSupport::ReplicaFaultScope scope;
    Fpcache::fingerprint(newFile, true, root_, p(rel), info(rel), std::nullopt);
    return scope.ops().count("fingerprint");
  }
  // Saves n records named by their number, all with the entry of "real".
  void saveMany(int n) {
    Fpcache::entry e = entryOf("real");
    for (int i = 0; i < n; ++i) Fpcache::save(p("dir/sub/f" + std::to_string(100000 + i)), e);
  }
  // Offsets where each chunk starts, and the file's size at the end.
  std::vector<std::size_t> chunkStarts() const {
    std::string b = read("fp");
    std::vector<std::size_t> starts;
    std::size_t pos = std::string(Fpcache::kHeaderLine).size() + 1;
    while (pos < b.size()) {
      starts.push_back(pos);
      pos +=
          32 + Marshal::kHeaderSize + Marshal::data_size(b, static_cast<std::ptrdiff_t>(pos + 32));
    }
    starts.push_back(pos);
    return starts;
  }
};

TEST_F(FpcacheTest, RecordsComeBackAndSpareTheRead) {
  put("a", "alpha");
  put("b", "beta");
  open();
  EXPECT_EQ(readsOf("a"), 1);
  EXPECT_EQ(readsOf("b"), 1);
  Fpcache::finish();
  open();
  EXPECT_EQ(Fpcache::loadedCountForTesting(), 2u);
  EXPECT_EQ(readsOf("a"), 0);
  Fpcache::entry hit =
      Fpcache::fingerprint(std::nullopt, true, root_, p("b"), info("b"), std::nullopt);
  EXPECT_EQ(hit, entryOf("b"));
  // A changed file is read again even though a record exists.
  put("a", "ALPHA!");
  EXPECT_EQ(readsOf("a"), 1);
}

TEST_F(FpcacheTest, ManyRecordsSpreadOverChunksAtTheLimit) {
  put("real", "x");
  open();
  saveMany(static_cast<int>(Fpcache::kChunkRecords));
  std::size_t headerOnly = std::string(Fpcache::kHeaderLine).size() + 1;
  EXPECT_EQ(std::filesystem::file_size(abs("fp")), headerOnly);
  saveMany(1);  // the 5,001st
  EXPECT_GT(std::filesystem::file_size(abs("fp")), headerOnly);
  EXPECT_EQ(chunkStarts().size(), 2u);
  saveMany(7000);
  Fpcache::save(p("real"), entryOf("real"));
  Fpcache::finish();
  EXPECT_EQ(chunkStarts().size(), 4u);  // 5,001 + 5,001 + 2,000, and the end
  open();
  EXPECT_EQ(Fpcache::loadedCountForTesting(), 12002u);
  // The last record, in the last chunk, decompressed against the path before it.
  EXPECT_EQ(readsOf("real"), 0);
}

TEST_F(FpcacheTest, DamageKeepsWhatCameBefore) {
  put("real", "x");
  struct Case {
    const char* what;
    int chunk;   // whose bytes are touched
    int offset;  // from the chunk's start; -1: the file is cut there
    std::size_t kept;
  } cases[] = {
      {"cut in the middle of the third chunk", 2, -1, 10002},
      {"altered data of the second chunk", 1, 32 + 20 + 40, 5001},
      {"altered header digest of the first chunk", 0, 3, 0},
      {"altered encoded header of the second chunk", 1, 32 + 5, 5001},
  };
  for (const Case& c : cases) {
    open();
    saveMany(12000);
    Fpcache::finish();
    std::vector<std::size_t> starts = chunkStarts();
    ASSERT_EQ(starts.size(), 4u);
    std::string b = read("fp");
    std::size_t at = starts[c.chunk];
    if (c.offset < 0)
      b.resize(at + (starts[c.chunk + 1] - at) / 2);
    else
      b[at + c.offset] ^= 0x55;
    write("fp", b);
    open();
    EXPECT_EQ(Fpcache::loadedCountForTesting(), c.kept) << c.what;
    Fpcache::finish();
  }
}

TEST_F(FpcacheTest, WrongHeaderIsIgnoredAndOverwritten) {
  put("real", "x");
  open();
  saveMany(3);
  Fpcache::finish();
  std::string b = read("fp");
  b[b.find('2')] = '1';  // "format 1"
  write("fp", b);
  open();
  EXPECT_EQ(Fpcache::loadedCountForTesting(), 0u);
  Fpcache::finish();
  EXPECT_EQ(read("fp"), std::string(Fpcache::kHeaderLine) + "\n");
}

TEST_F(FpcacheTest, ExcelLikeFilesAreNeverHits) {
  for (const char* n : {"report.xls", "plan.mpp", "REPORT.XLS", "report.xlsx"}) put(n, "sheet");
  open();
  for (const char* n : {"report.xls", "plan.mpp", "REPORT.XLS", "report.xlsx"})
    EXPECT_EQ(readsOf(n), 1) << n;
  Fpcache::finish();
  open();
  EXPECT_EQ(readsOf("report.xls"), 1);
  EXPECT_EQ(readsOf("plan.mpp"), 1);
  EXPECT_EQ(readsOf("REPORT.XLS"), 0);
  EXPECT_EQ(readsOf("report.xlsx"), 0);
}

TEST_F(FpcacheTest, AnInodeChangeMisses) {
  PV_POSIX_ONLY("Wine reports every inode number as 0");
  put("f", "same");
  open();
  EXPECT_EQ(readsOf("f"), 1);
  Fpcache::finish();
  // Same length and time, another file.
  Fileinfo::t before = info("f");
  put("g", "SAME");
  Fs::utimes(Fspath::localString2fspath(abs("g")), Props::time(before.props),
             Props::time(before.props));
  std::filesystem::rename(abs("g"), abs("f"));
  ASSERT_NE(info("f").inode, before.inode);
  ASSERT_TRUE(Props::same_time(info("f").props, before.props));
  open();
  EXPECT_EQ(readsOf("f"), 1);
  Fpcache::finish();
  open();
  EXPECT_EQ(readsOf("f"), 0);  // and the new record is the hit now
}

TEST_F(FpcacheTest, NoCacheFileUnderIgnorearchivesOrWithoutFastCheck) {
  put("a", "alpha");
  for (auto [use, ignore] : {std::pair{true, true}, std::pair{false, false}}) {
    TestSupport::OpsFaultScope own;
    open(use, ignore);
    EXPECT_EQ(readsOf("a"), 1);
    Fpcache::finish();
    EXPECT_EQ(own.ops().count("open_in_bin"), 0);
    EXPECT_EQ(own.ops().count("open_out_gen"), 0);
    EXPECT_FALSE(there("fp"));
  }
}

TEST_F(FpcacheTest, FileFailuresNeverFailTheRun) {
  put("a", "alpha");
  {
    TestSupport::OpsFaultScope own;
    own.ops().failAll("open_out_gen", Failure::ErrorKind::Eacces);
    open();
    EXPECT_EQ(readsOf("a"), 1);
    Fpcache::finish();
  }
  EXPECT_FALSE(there("fp"));
}

TEST_F(FpcacheTest, FastercheckGivesNewFilesAPseudoFingerprint) {
  put("n", "new contents");
  Prefs::set(Fpcache::fastercheckUNSAFE(), true);
  open();
  EXPECT_EQ(readsOf("n", true), 0);
  Fpcache::entry e = Fpcache::fingerprint(true, true, root_, p("n"), info("n"), std::nullopt);
  EXPECT_TRUE(Os::isPseudoFingerprint(std::get<1>(e)));
  Fpcache::finish();
  std::filesystem::remove(abs("fp"));
  open();
  EXPECT_EQ(readsOf("n", false), 1);
  Fpcache::finish();
  open();
  EXPECT_EQ(readsOf("n", true), 0);  // its record is a real fingerprint now, and a hit
}

}  // namespace
