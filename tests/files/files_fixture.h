// Two replicas for the propagation tests: replica a always in this process,
// replica b either here too or served by a server process on loopback, so
// that every operation runs both as a local call and as a remote command.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "clroot.h"
#include "common.h"
#include "files.h"
#include "files_support.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "model_support.h"
#include "pbase/prefs.h"
#include "putil.h"
#include "remote.h"
#include "stasher.h"
#include "system/system.h"
#include "test_support.h"

namespace FilesTest {

namespace fs = std::filesystem;

enum class Side { Local, Server };
// GoogleTest appends this to the test name, where only letters, digits and underscores belong.
inline std::string sideName(const ::testing::TestParamInfo<Side>& i) {
  return i.param == Side::Local ? "Local" : "Server";
}

// Reads byte by byte, so nothing after the newline is consumed. End of input also ends the line,
// which makes an empty line and a closed stream look the same to the caller.
inline std::string readLineOf(Channel::In& in) {
  std::string l;
  char c;
  while (in.input(&c, 1) == 1 && c != '\n') l += c;
  return l;
}

// A test usually writes both replicas, calls synced() to record that state, edits a replica, and
// then uses itemA() or itemB() to get the change that it hands to a copy.
class FilesFixture : public ::testing::TestWithParam<Side> {
 protected:
  void SetUp() override {
    if (GetParam() == Side::Server) {
      PV_POSIX_ONLY("the socket server fails under Wine, not yet examined");
    }
    std::random_device rd;
    base_ = (fs::temp_directory_path() /
             ("parivo-files-" + std::to_string(rd()) + std::to_string(rd())))
                .generic_string();
    for (const char* d : {"a", "b", "home", "serverhome", "pdir", "backups"})
      fs::create_directories(base_ + "/" + d);
    // Resolves links in the temporary path, so that paths built from base_ match those the program
    // prints. The directory must exist by now for this to work.
    base_ = fs::canonical(base_).generic_string();
    // Commit logs of renames made in this process go to a home of its own.
    System::putenv("HOME", base_ + "/home");
    System::putenv("USERPROFILE", base_ + "/home");
    registerCommands();
    Remote::forgetConnections();
    a_ = Common::root{Common::LocalHost{}, Fspath::canonize(base_ + "/a")};
    if (GetParam() == Side::Server)
      b_ = startServer("");
    else
      b_ = Common::root{Common::LocalHost{}, Fspath::canonize(base_ + "/b")};
    // prefs() also sends the preferences to the server, so it comes after the server is running
    // and the roots are installed.
    Globals::setInstalledRoots({a_, b_});
    prefs({});
  }
  void TearDown() override {
    stopServer();
    prefs_.reset();
    Prefs::resetToDefaults();
    std::error_code ec;
    // A test may have removed its own access to the directory. Errors are collected in ec, so a
    // failed cleanup does not throw.
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }

  bool remote() const { return GetParam() == Side::Server; }
  std::string home() const { return base_ + (remote() ? "/serverhome" : "/home"); }

  // A server for replica b; FILES_TESTPROG_KILL_AT set to killAt.
  Common::root startServer(const std::string& killAt) {
    // The port is free when chosen but released before the server binds it, so another process can
    // take it; each attempt picks a new one. The loop does nothing while server_ is set, so
    // stopServer() must come before a restart.
    for (int attempt = 0; attempt < 5 && !server_; attempt++) {
      port_ = ConnectPort();
      std::vector<std::string> words = {"env",
                                        "HOME=" + base_ + "/serverhome",
                                        "PARIVO=" + base_ + "/pdir",
                                        "PARIVOLOCALHOSTNAME=filesserver",
                                        "FILES_TESTPROG_KILL_AT=" + killAt,
                                        FILES_TESTPROG,
                                        port_};
      // With exec the shell is replaced, and env in turn replaces itself with the program, so the
      // pid that stopServer() kills is the server's own.
      std::string cmd = "exec";
      for (const auto& w : words) cmd += " " + Putil::quotes(w);
      auto proc = System::ops().open_process_full(cmd);
      std::string seen;
      for (int i = 0; i < 10; i++) {
        std::string l = readLineOf(*proc->err);
        seen += l + "\n";
        if (l.find("server started") != std::string::npos) {
          server_ = std::move(proc);
          break;
        }
        // An empty line or the end of the stream gives up this attempt.
        if (l.empty()) break;
      }
      if (!server_) System::ops().close_process_full(std::move(proc));
    }
    EXPECT_TRUE(server_ != nullptr);
    std::string text = "socket://127.0.0.1:" + port_ + "/" + base_ + "/b";
    return Lwt_unix::run(Remote::canonizeRoot(text, Clroot::parseRoot(text), std::nullopt));
  }
  static std::string ConnectPort() {
    // Port 0 makes the system choose a free port, which is read back from the bound socket before
    // closing it.
    Lwt_unix::descr d =
        Lwt_unix::run(Remote::buildSocket("127.0.0.1", "0", Remote::socketKind::Bind));
    int port = Lwt_unix::getsockname(d).port;
    Lwt_unix::close(d);
    return std::to_string(port);
  }
  void stopServer() {
    Remote::forgetConnections();
    if (!server_) return;
    // The server may already have ended by itself in a crash test; the result of kill is ignored.
    auto k = System::ops().open_process_in("exec kill " + std::to_string(server_->pid()));
    System::ops().close_process_in(std::move(k));
    System::ops().close_process_full(std::move(server_));
  }

  // Preferences here and on the server, and backups prepared on both.
  void prefs(std::vector<std::string> lines) {
    lines.push_back("backupdir = " + base_ + "/backups");
    prefs_.reset();
    prefs_.emplace(lines);
    Lwt_unix::run(Globals::propagatePrefs());
    Stasher::initBackups();
  }

  std::string abs(const std::string& rel) const { return base_ + "/" + rel; }
  void write(const std::string& rel, const std::string& data) const {
    fs::create_directories(fs::path(abs(rel)).parent_path());
    std::ofstream(abs(rel), std::ios::binary | std::ios::trunc) << data;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(abs(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Looks at the entry itself, so a link whose target is missing counts as there, as does an entry
  // that cannot be examined.
  bool there(const std::string& rel) const {
    std::error_code ec;
    return fs::symlink_status(abs(rel), ec).type() != fs::file_type::not_found;
  }
  std::vector<std::string> listing(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(abs(rel)))
      out.push_back(fs::relative(e.path(), abs(rel)).generic_string());
    // Directory iteration has no fixed order; sorting lets tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  int perms(const std::string& rel) const {
    return static_cast<int>(fs::status(abs(rel)).permissions() & fs::perms::mask);
  }

  // Both archives record the replicas as they are now: the state after a
  // synchronization.
  void synced() {
    archA_ = archiveOf(a_.fspath, Path::local());
    // Replica b is on this machine even when a server handles it, so its archive is built by
    // reading the directory here and then sent to its host.
    archB_ = archiveOf(b_.fspath, Path::local());
    Lwt_unix::run(setArchiveCmd()(a_, archA_));
    Lwt_unix::run(setArchiveCmd()(b_, archB_));
  }
  Common::updateItem itemA(const std::string& path) const {
    // Compares with the fixture's copy of the archive, not the stored one. To see the state after
    // a copy, a test first assigns storedA() to archA_.
    return scan(archA_, a_.fspath, p(path));
  }
  Common::updateItem itemB(const std::string& path) const {
    return scan(archB_, b_.fspath, p(path));
  }
  Update::archive storedA() { return Lwt_unix::run(getArchiveCmd()(a_, std::monostate{})); }
  Update::archive storedB() { return Lwt_unix::run(getArchiveCmd()(b_, std::monostate{})); }
  // The item's new contents (the replica side reconciliation hands over).
  static Props::t propsOf(const Common::updateItem& ui) {
    // Throws std::bad_variant_access if the item has no updates, or if its content is neither a
    // file nor a directory.
    const auto& up = std::get<Common::Updates>(ui.v);
    if (const auto* f = std::get_if<Common::File>(&up.content)) return f->props;
    return std::get<Common::Dir>(up.content).props;
  }
  static Props::t archivedProps(const Update::archive& a) {
    if (const auto* f = std::get_if<Update::ArchiveFile>(&a)) return f->props;
    return std::get<Update::ArchiveDir>(a).props;
  }

  // The prefix tells the two kinds of failure apart. Other exceptions pass through and fail the
  // test.
  template <typename F>
  static std::string failureOf(F&& f) {
    try {
      f();
    } catch (const Util::Transient& e) {
      return "Transient: " + e.message();
    } catch (const Util::Fatal& e) {
      return "Fatal: " + e.message();
    }
    return "no failure";
  }

  std::string base_, port_;
  Common::root a_, b_;
  Update::archive archA_, archB_;
  // Null for a local replica b, and between stopServer() and the next startServer().
  std::unique_ptr<System::Process> server_;
  std::optional<ModelSupport::PrefsScope> prefs_;
};

}  // namespace FilesTest
