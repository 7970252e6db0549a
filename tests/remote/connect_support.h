// Helpers of the connection tests: scratch directories, the built text
// program as the server, child processes and their output lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lwt/lwt_unix.h"
#include "putil.h"
#include "remote.h"
#include "system/channel.h"
#include "system/system.h"

namespace ConnectTest {

namespace fs = std::filesystem;

inline const std::string kProgram = PARIVO_TEXT_PROGRAM;

// A directory of its own, removed at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) {
    fs::path d = fs::temp_directory_path() /
                 ("parivo-" + tag + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(d);
    // The generic spelling, forward slashes, which roots canonize to.
    path_ = fs::canonical(d).generic_string();
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

inline std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The next line of a child's output, without its line feed; none at the end.
inline std::optional<std::string> readLine(Channel::In& in) {
  std::string l;
  char c;
  for (;;) {
    if (in.input(&c, 1) == 0) {
      if (l.empty()) return std::nullopt;
      return l;
    }
    if (c == '\n') return l;
    l += c;
  }
}

// Reads lines until one contains the text; false at the end of output.
inline bool waitForLine(Channel::In& in, const std::string& text, std::string* seen = nullptr) {
  while (auto l = readLine(in)) {
    if (seen) *seen += *l + "\n";
    if (l->find(text) != std::string::npos) return true;
  }
  return false;
}

inline std::string readAll(Channel::In& in) {
  std::string s;
  char buf[4096];
  for (std::size_t n; (n = in.input(buf, sizeof buf)) > 0;) s.append(buf, n);
  return s;
}

// A shell command line from words.
inline std::string command(const std::vector<std::string>& words) {
  std::string cmd = "exec";
  for (const auto& w : words) {
    cmd += ' ';
    cmd += Putil::quotes(w);
  }
  return cmd;
}

// Ends a child the test started, by its id.
inline void terminate(System::Process& p) {
  auto k = System::ops().open_process_in(command({"kill", std::to_string(p.pid())}));
  System::ops().close_process_in(std::move(k));
}

// A port of 127.0.0.1 that nothing listens on just now.
inline std::string freePort() {
  Lwt_unix::descr d =
      Lwt_unix::run(Remote::buildSocket("127.0.0.1", "0", Remote::socketKind::Bind));
  int port = Lwt_unix::getsockname(d).port;
  Lwt_unix::close(d);
  return std::to_string(port);
}

inline std::string failureText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Util::Fatal& f) {
    return "Fatal: " + f.message();
  } catch (const Util::Transient& t) {
    return "Transient: " + t.message();
  } catch (const Prefs::IllegalValue& v) {
    return "IllegalValue: " + v.message();
  } catch (const std::exception& x) {
    return std::string("other: ") + x.what();
  }
}

template <typename F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (...) {
    return failureText(std::current_exception());
  }
  return "no failure";
}

// A real sshd on 127.0.0.1, a child of the test, with a host key and a
// user key of its own that only this test's clients know. Skips the test
// where there is no sshd.
class LoopbackSshd {
 public:
  explicit LoopbackSshd(const ScratchDir& dir) : dir_(dir) {}
  // Call from SetUp, then check ready(): a skip or failure leaves it false.
  void start() {
    if (!fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "no sshd installed";
    // sshd insists on its privilege-separation directory.
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    if (!fs::is_directory("/run/sshd")) GTEST_SKIP() << "no /run/sshd";
    for (const char* k : {"host_key", "user_key"}) {
      auto p = System::ops().open_process_in(
          command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ / k}));
      readAll(*p->out);
      ASSERT_EQ(System::ops().close_process_in(std::move(p)).code, 0);
    }
    writeFile(dir_ / "authorized_keys", readFile(dir_ / "user_key.pub"));
    auto who = System::ops().open_process_in("id -un");
    user_ = readAll(*who->out);
    System::ops().close_process_in(std::move(who));
    while (!user_.empty() && user_.back() == '\n') user_.pop_back();
    // A port taken between the probe and sshd's bind is tried again.
    for (int attempt = 0; attempt < 5 && !sshd_; attempt++) {
      port_ = freePort();
      writeFile(dir_ / "sshd_config",
                "ListenAddress 127.0.0.1:" + port_ + "\nHostKey " + (dir_ / "host_key") +
                    "\nPidFile none\nAuthorizedKeysFile " + (dir_ / "authorized_keys") +
                    "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    "UsePAM no\nPermitRootLogin prohibit-password\nStrictModes no\n"
                    "PrintMotd no\nPrintLastLog no\nLogLevel INFO\n");
      auto p = System::ops().open_process_full(
          command({"/usr/sbin/sshd", "-D", "-e", "-f", dir_ / "sshd_config"}));
      std::string seen;
      if (waitForLine(*p->err, "Server listening on 127.0.0.1 port " + port_, &seen)) {
        sshd_ = std::move(p);
      } else {
        log_ += seen;
        System::ops().close_process_full(std::move(p));
      }
    }
    ASSERT_TRUE(sshd_) << log_;
  }
  ~LoopbackSshd() {
    if (sshd_) {
      terminate(*sshd_);
      System::ops().close_process_full(std::move(sshd_));
    }
  }
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;
  bool ready() const { return sshd_ != nullptr; }
  const std::string& user() const { return user_; }
  const std::string& port() const { return port_; }
  // The ssh options that reach it with the user key and no questions.
  std::string sshArgs() const {
    return "-F /dev/null -i " + (dir_ / "user_key") +
           " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no"
           " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR";
  }
  // Makes the server accept only a new key locked with the passphrase and
  // returns the ssh options that use it: no agent, no other key, no batch
  // mode, so that ssh asks for the passphrase on its terminal, once.
  std::string lockedKeyArgs(const std::string& passphrase) const {
    auto p = System::ops().open_process_in(
        command({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-f", dir_ / "locked_key"}));
    readAll(*p->out);
    EXPECT_EQ(System::ops().close_process_in(std::move(p)).code, 0);
    writeFile(dir_ / "authorized_keys", readFile(dir_ / "locked_key.pub"));
    return "-F /dev/null -i " + (dir_ / "locked_key") +
           " -o IdentitiesOnly=yes -o IdentityAgent=none -o NumberOfPasswordPrompts=1"
           " -o PasswordAuthentication=no -o KbdInteractiveAuthentication=no"
           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR";
  }

 private:
  const ScratchDir& dir_;
  std::string user_, port_, log_;
  std::unique_ptr<System::Process> sshd_;
};

}  // namespace ConnectTest
