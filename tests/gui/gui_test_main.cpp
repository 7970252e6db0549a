// Entry of the window's tests: the initializers of the graphical program,
// and a watchdog that ends the process when one test runs too long (a
// dialog nobody answers must not hang the suite).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "gui/gui_support.h"
#include "uigtk2.h"
#include "system/system.h"

namespace {

class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() override {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard<std::mutex> l(m_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(GuiTest::kWatchdogSeconds);
    armed_ = true;
    cv_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    // An exit one test asked for is not the next one's.
    Uigtk2::clearPendingExitForTesting();
    std::lock_guard<std::mutex> l(m_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock<std::mutex> l(m_);
    while (!stop_) {
      if (!armed_) {
        cv_.wait(l);
        continue;
      }
      if (cv_.wait_until(l, deadline_) == std::cv_status::timeout && armed_ && !stop_ &&
          std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "watchdog: %s ran longer than %d seconds\n", name_.c_str(),
                     GuiTest::kWatchdogSeconds);
        std::fflush(stderr);
        std::_Exit(99);
      }
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::string name_;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_ = false, stop_ = false;
  std::thread thread_;
};

}  // namespace

// As in the other tests' main (tests/test_main.cpp).
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  Uigtk2::initProgram();
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog());
  return RUN_ALL_TESTS();
}
