// The small formatter behind Util::msg: printf-like conversions over typed
// arguments, written to a channel as the format is consumed.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "system/channel.h"

namespace Pprintf {

using Printer = std::function<void(Channel::Out&)>;

// A format that the program itself wrote. Only literals construct it, so a
// text from outside (a forwarded message, a file name) can never be used as
// a format: pass it as the argument of "%s" instead.
class Format {
 public:
  template <std::size_t N>
  consteval Format(const char (&s)[N]) : s_(s, N - 1) {}
  std::string_view view() const { return s_; }

 private:
  std::string_view s_;
};

// One argument of a conversion.
class Arg {
 public:
  struct Print {
    Printer p;
  };
  template <typename T>
  Arg(const T& v) {  // NOLINT: implicit by design, as printf arguments are
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      v_ = v;
    } else if constexpr (std::is_same_v<U, char>) {
      v_ = v;
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      v_ = static_cast<long long>(v);
    } else if constexpr (std::is_integral_v<U>) {
      v_ = static_cast<unsigned long long>(v);
    } else if constexpr (std::is_floating_point_v<U>) {
      v_ = static_cast<double>(v);
    } else if constexpr (std::is_same_v<U, Print>) {
      v_ = v;
    } else {
      v_ = std::string_view(v);
    }
  }
  // The argument of '%a' or '%t': a closure that prints on the channel.
  static Arg printer(Printer p) { return Arg(Print{std::move(p)}); }

  using V =
      std::variant<std::string_view, char, long long, unsigned long long, double, bool, Print>;
  const V& value() const { return v_; }

 private:
  V v_;
};

// Writes the formatted text to the channel, then calls after (may be empty).
// Bad formats and mismatched arguments raise Failure::InvalidArgument. The
// format is a Format, never a plain string, for the reason given above.
void fprintf(Channel::Out& ch, const std::function<void()>& after, Format fmt,
             std::initializer_list<Arg> args);

// The formatted text as a string.
std::string sprintf(Format fmt, std::initializer_list<Arg> args);
template <typename... A>
std::string sprintf(Format fmt, const A&... a) {
  return sprintf(fmt, {Arg(a)...});
}

void init();

}  // namespace Pprintf
