// Two replica roots of this host in scratch directories, installed as the
// run's roots, with a program directory of the test process's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "model_support.h"
#include "os.h"
#include "pbase/util.h"
#include "system/system.h"
#include "update.h"

namespace ArchiveTest {

namespace fs = std::filesystem;

inline std::string fresh(const std::string& tag) {
  std::random_device rd;
  fs::path d;
  do d = fs::temp_directory_path() / ("parivo-" + tag + "-" + std::to_string(rd()));
  while (!fs::create_directory(d));
  return fs::canonical(d).string();
}

// The program directory is read once per process: every test of the
// process shares it, and each test's roots name files of their own in it.
inline const std::string& programDir() {
  static const std::string d = [] {
    std::string dir = fresh("pdir");
    System::putenv("PARIVO", dir);
    System::putenv("HOME", dir);
    return dir;
  }();
  return d;
}

template <typename F>
std::string fatalText(F&& f) {
  try {
    f();
  } catch (const Util::Fatal& e) {
    return e.message();
  } catch (const Util::Transient& e) {
    return "Transient: " + e.message();
  }
  return "no failure";
}

inline bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

class TwoRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Os::parivoDir(), programDir());
    prefs_.emplace(prefLines());
    // One commit's stamp for the whole test, as a commit gives every host
    // the same one: archives of one content stored at different moments
    // must load as equal, whatever the clock did between them.
    magic_ = Update::commitMagic();
    Util::setWarnPrinter([this](const std::string& s) { warnings_.push_back(s); });
    dirs_ = {fresh("ra"), fresh("rb")};
    std::vector<Common::root> rs;
    for (const auto& d : dirs_)
      rs.push_back(Common::root{Common::LocalHost{}, Fspath::localString2fspath(d)});
    Globals::setRawRoots(dirs_);
    Globals::setInstalledRoots(rs);
    Update::storeRootsName(rs);
    roots_ = rs;
  }
  void TearDown() override {
    try {
      Lwt_unix::run(Update::unlockArchives());
    } catch (...) {
    }
    for (const auto& f : ownFiles()) fs::remove(programDir() + "/" + f);
    for (const auto& d : dirs_) fs::remove_all(d);
    Util::setWarnPrinter([](const std::string&) {});
    prefs_.reset();
  }
  virtual std::vector<std::string> prefLines() { return {}; }

  const Fspath::t& root(int i) const { return roots_[i].fspath; }
  std::string global(int i) const { return Update::thisRootsGlobalName(root(i)); }
  std::string file(int i, Update::archiveKind k) const {
    return Os::fileInParivoDir(Update::archiveName(root(i), k).first);
  }
  bool exists(int i, Update::archiveKind k) const { return fs::exists(file(i, k)); }
  // The files of the program directory that belong to these roots.
  std::vector<std::string> ownFiles() const {
    std::vector<std::string> out;
    std::vector<std::string> hashes;
    for (int i = 0; i < 2; ++i) hashes.push_back(Update::archiveHash(root(i)));
    for (const auto& e : fs::directory_iterator(programDir())) {
      std::string n = e.path().filename().string();
      for (const auto& h : hashes)
        if (n.find(h) != std::string::npos) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Files of the run's own kinds left behind (new, scratch, lock).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& n : ownFiles())
      if (n.rfind("tm", 0) == 0 || n.rfind("sc", 0) == 0 || n.rfind("lk", 0) == 0 ||
          n.find(".tmp") != std::string::npos)
        out.push_back(n);
    return out;
  }
  void store(int i, Update::archiveKind k, const Update::archive& a) { store(i, k, a, magic_); }
  void store(int i, Update::archiveKind k, const Update::archive& a, const std::string& magic) {
    Os::createParivoDir();
    Update::storeArchiveLocal(file(i, k), global(i), a, Update::checksum(a), magic,
                              Proplist::empty());
  }
  std::optional<Update::loaded> load(int i, Update::archiveKind k = Update::archiveKind::MainArchive) {
    return Update::loadArchiveLocal(file(i, k), global(i));
  }
  bool warned(const std::string& part) const {
    return std::any_of(warnings_.begin(), warnings_.end(),
                       [&](const std::string& w) { return contains(w, part); });
  }

  std::optional<ModelSupport::PrefsScope> prefs_;
  std::vector<std::string> dirs_;
  std::vector<Common::root> roots_;
  std::vector<std::string> warnings_;
  std::string magic_;
};

// A small archive, told apart by its one entry's name.
inline Update::archive tagged(const std::string& name) {
  Update::ArchiveDir d{Props::dummy(), {}};
  d.children.add(Name::fromWire(name), Update::ArchiveValue(Update::ArchiveSymlink{"target"}));
  return d;
}

inline std::string entryName(const Update::archive& a) {
  const auto* d = std::get_if<Update::ArchiveDir>(&a);
  if (!d) return "(" + Update::archive2string(a) + ")";
  std::string s;
  for (const auto& e : d->children) s += e.name.str();
  return s;
}

}  // namespace ArchiveTest
