// Small helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "system/failure.h"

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

}  // namespace TestSupport
