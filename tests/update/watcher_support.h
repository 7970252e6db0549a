// A stand-in for the older watcher script: "python" and "fsmonitor.py" in a
// scratch directory, put first on PATH. The script records its arguments
// and each start, creates its change file, and runs until its input closes
// (or ends at once when told to). The test writes the change lines itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fswatch.h"
#include "fswatchold.h"
#include "system/system.h"
#include "test_support.h"

namespace WatcherTest {

class FakeScript {
 public:
  FakeScript() : dir_("parivo-oldwatch-") {
    write("python", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
    write("fsmonitor.py",
          "out=\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + path("args") +
              "'\necho start >> '" + path("starts") +
              "'\nshift\nwhile [ $# -gt 0 ]; do case \"$1\" in --outfile) out=$2; shift 2;; "
              "--statefile) shift 2;; *) shift;; esac; done\n: >> \"$out\"\n"
              "if [ -f '" + path("exit-now") + "' ]; then echo gone > '" + path("gone") +
              "'; exit 0; fi\nwhile read x; do :; done\n");
    try {
      oldPath_ = System::getenv("PATH");
    } catch (...) {
    }
    System::putenv("PATH", dir_.path() + ":" + oldPath_);
    Fswatch::Testing::forgetHelperSearch();
    Fswatchold::Testing::setScriptDirectory(dir_.path());
  }
  ~FakeScript() {
    // Dropping the watchers closes the scripts' input: they end.
    Fswatchold::Testing::reset();
    Fswatchold::Testing::setScriptDirectory("");
    System::putenv("PATH", oldPath_);
    Fswatch::Testing::forgetHelperSearch();
  }
  FakeScript(const FakeScript&) = delete;
  FakeScript& operator=(const FakeScript&) = delete;

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void exitAtOnce() const { std::ofstream(path("exit-now")) << "1"; }
  // Waits for a file to appear; the bound (a minute) only keeps a test
  // from hanging, a loaded machine may take seconds to start a script.
  static bool await(const std::string& file) {
    for (int i = 0; i < 6000; ++i) {
      if (std::filesystem::exists(file)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static void append(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::app) << text;
  }

 private:
  void write(const std::string& name, const std::string& body) {
    std::ofstream(path(name), std::ios::binary) << (name == "python" ? body : "#\n" + body);
    std::filesystem::permissions(path(name), std::filesystem::perms::owner_all);
  }
  TestSupport::ScratchDir dir_;
  std::string oldPath_;
};

}  // namespace WatcherTest
