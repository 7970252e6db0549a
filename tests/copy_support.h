// Helpers of the content-transfer tests: files with known bytes, what
// update detection would have recorded of a source, and the progress the
// transfer reports.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "common.h"
#include "copy.h"
#include "fileinfo.h"
#include "files.h"
#include "fspath.h"
#include "lwt/lwt_unix.h"
#include "os.h"
#include "osx.h"
#include "path.h"
#include "putil.h"

namespace CopyTest {

namespace fs = std::filesystem;

inline std::string bytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

inline void writeFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Path::local p(const std::string& s) {
  return Path::forceLocal(Path::fromString(s));
}

inline Common::root localRoot(const std::string& dir) {
  return Common::root{Common::LocalHost{}, Fspath::localString2fspath(dir)};
}

// What update detection recorded of a source file.
struct recorded {
  Props::t desc;
  Os::fullfingerprint fp;
  std::optional<Fileinfo::fileStamp> stamp;
  Osx::ressStamp ress;
};
inline recorded record(const std::string& dir, const std::string& rel) {
  Fspath::t root = Fspath::localString2fspath(dir);
  Fileinfo::t info = Fileinfo::get(true, root, p(rel));
  return {info.props, Os::fingerprint(root, p(rel), info), Fileinfo::stamp(info),
          Osx::stamp(info.osxInfo)};
}

// The progress of every item, by label, for the length of a scope.
class ProgressScope {
 public:
  ProgressScope() {
    Putil::setProgressPrinter([this](Putil::ItemId::t, Putil::Filesize::t n, const std::string& l) {
      total[l] += n;
      if (!first) first = std::pair{l, n};
    });
  }
  ~ProgressScope() { Putil::setProgressPrinter(nullptr); }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;
  std::map<std::string, Putil::Filesize::t> total;
  std::optional<std::pair<std::string, Putil::Filesize::t>> first;
};

// One copy of a file into a temporary file of a working directory.
struct copyRequest {
  Common::root from, to;
  std::string pathFrom;
  std::string workDir;  // absolute
  std::string temp, final;  // names in workDir
  recorded rec;
  Files::copyMode mode = Files::copyMode::copy();
  bool useStamp = true;
  Putil::ItemId::t id = 1;
};
inline Fileinfo::t runCopy(const copyRequest& r) {
  auto th = Copy::file(r.from, p(r.pathFrom), r.to, Fspath::localString2fspath(r.workDir),
                       p(r.temp), p(r.final), r.mode, r.rec.desc, r.rec.fp,
                       r.useStamp ? r.rec.stamp : std::nullopt, r.rec.ress, r.id);
  return Lwt_unix::run(th);
}
// The failure text of a copy that must fail with Util::Transient.
inline std::string copyFailure(const copyRequest& r) {
  try {
    runCopy(r);
  } catch (const Util::Transient& e) {
    return e.message();
  }
  ADD_FAILURE() << "the copy succeeded";
  return "";
}

}  // namespace CopyTest
