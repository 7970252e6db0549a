// A scratch directory standing for a replica root, removed afterwards, with
// the preferences and the host kind a test may have changed put back.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "fspath.h"
#include "path.h"
#include "pbase/prefs.h"
#include "pbase/util.h"

namespace TestSupport {

// Gives each test a fresh directory under the system's temporary one, named from two random
// numbers, and keeps it both as a plain string and as the root form. The helpers build absolute
// names from dir_, so they work only once SetUp has run. TearDown first puts back the process-wide
// preferences and host kind, so that one test's changes do not reach the next, and then deletes
// the tree.
class TempReplica : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    std::filesystem::path d = std::filesystem::temp_directory_path() /
                              ("parivo-replica-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directory(d);
    dir_ = d.string();
    root_ = Fspath::localString2fspath(dir_);
  }
  void TearDown() override {
    Prefs::resetToDefaults();
    Util::setOsTypeForTesting(Util::OsType::Unix, false);
    std::error_code ec;
    // The error_code form does not throw a filesystem error, so a failed removal does not fail the
    // test.
    std::filesystem::remove_all(dir_, ec);
  }
  static Path::local p(const std::string& s) { return Path::forceLocal(Path::fromString(s)); }
  std::string abs(const std::string& rel) const { return dir_ + "/" + rel; }
  void write(const std::string& rel, const std::string& data) const {
    std::ofstream(abs(rel), std::ios::binary) << data;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(abs(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool there(const std::string& rel) const {
    std::error_code ec;
    // Looks at the name itself without following a link, so a symbolic link whose target is
    // missing still counts as there.
    return std::filesystem::symlink_status(abs(rel), ec).type() !=
           std::filesystem::file_type::not_found;
  }
  // The calls of a recorded list ("op(path)") made to the operations named.
  static std::vector<std::string> only(const std::vector<std::string>& calls,
                                       const std::vector<std::string>& ops) {
    std::vector<std::string> out;
    // Keeps the order of the calls. The parenthesis belongs to the prefix, so "copy" selects
    // "copy(/a)" but not "copyAll(/a)".
    for (const std::string& c : calls)
      for (const std::string& op : ops)
        if (c.rfind(op + "(", 0) == 0) out.push_back(c);
    return out;
  }
  std::string call(const std::string& op, const std::string& rel) const {
    return op + "(" + abs(rel) + ")";
  }
  std::string dir_;
  Fspath::t root_;
};

}  // namespace TestSupport
