// Small helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "putil.h"
#include "system/channel.h"
#include "system/failure.h"
#include "system/system.h"

// Skips a test that only makes sense on POSIX systems, with the reason.
#ifdef _WIN32
#define PV_POSIX_ONLY(reason) GTEST_SKIP() << "POSIX only: " << (reason)
#else
#define PV_POSIX_ONLY(reason) (void)0
#endif

namespace TestSupport {

// Expects f to fail with E carrying exactly the text (E has message()).
template <typename E, typename F>
void expectFailure(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no failure, expected \"" << text << "\"";
  } catch (const E& e) {
    EXPECT_EQ(e.message(), text);
  }
}

template <typename F>
void expectInvalidArgument(F&& f, const std::string& text) {
  expectFailure<Failure::InvalidArgument>(f, text);
}

// Text and number; GCC 12 misreports literal + string at -O3.
inline std::string labelled(const char* text, long n) {
  std::string s(text);
  s += std::to_string(n);
  return s;
}

// A failure of no kind the program knows.
struct Boom : std::runtime_error {
  explicit Boom(const std::string& s) : std::runtime_error(s) {}
};
inline std::exception_ptr boom(const std::string& s) {
  return std::make_exception_ptr(Boom(s));
}

// A directory of its own under the system's temporary one, removed with all
// it holds when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    namespace fs = std::filesystem;
    std::random_device rd;
    fs::path d;
    do d = fs::temp_directory_path() / (prefix + std::to_string(rd()));
    while (!fs::create_directory(d));
    path_ = d.string();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Everything up to the end of input.
inline std::string readAll(Channel::In& in) {
  std::string s;
  char buf[65536];
  while (std::size_t n = in.input(buf, sizeof buf)) s.append(buf, n);
  return s;
}

// A whole file as bytes (empty when it cannot be read), and a file
// written with exactly these bytes.
inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void writeFile(const std::string& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// The names a directory listing gives, sorted, the listing closed.
inline std::vector<std::string> sortedNames(System::DirHandle h) {
  std::vector<std::string> names;
  for (;;) {
    try {
      names.push_back(h.readdir());
    } catch (const Failure::EndOfFile&) {
      break;
    }
  }
  h.closedir();
  std::sort(names.begin(), names.end());
  return names;
}

// What a command printed and how it ended.
struct Outcome {
  int code = -1;
  std::string out, err;
};

// Runs the shell command cmd, followed by each argument quoted, and
// expects it to exit (not to be killed).
inline Outcome runCommand(std::string cmd, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    cmd += ' ';
    cmd += Putil::quotes(a);
  }
  auto c = System::ops().open_process_full(cmd);
  Outcome r;
  // Both outputs at once: a program that fills its error pipe while the
  // test still waits for the end of its output would block for ever (a
  // Windows pipe holds far less than a POSIX one).
  std::exception_ptr errFailure;
  std::thread errReader([&] {
    try {
      r.err = readAll(*c->err);
    } catch (...) {
      errFailure = std::current_exception();
    }
  });
  try {
    r.out = readAll(*c->out);
  } catch (...) {
    errReader.join();
    throw;
  }
  errReader.join();
  if (errFailure) std::rethrow_exception(errFailure);
  System::ProcessStatus st = System::ops().close_process_full(std::move(c));
  EXPECT_EQ(st.kind, System::ProcessStatus::Kind::Exited);
  r.code = st.code;
  return r;
}

}  // namespace TestSupport
