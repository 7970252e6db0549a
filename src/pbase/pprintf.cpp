/*
 * Scans a format once, sending plain characters and converted arguments to the channel in the
 * order they are met. A conversion takes the next argument and checks which type it holds; numbers
 * then go through the C library with a rebuilt specification. Since output is written as the scan
 * goes, text before a bad conversion has already reached the channel when InvalidArgument is
 * thrown. sprintf runs the same scan over a channel that collects into a string.
 */
#include "pbase/pprintf.h"

#include <charconv>
#include <cstdio>

#include "system/failure.h"

namespace Pprintf {
namespace {

[[noreturn]] void bad(const char* m) {
  throw Failure::InvalidArgument(m);
}

// '*' is left out on purpose of the check: snprintf would read a width argument for it that
// cformat does not pass.
bool isFlagChar(char c) {
  return (c >= '0' && c <= '9') || c == ' ' || c == '.' || c == '-';
}

// printf with a specification the program wrote, checked to hold only flag
// characters, plus the length modifier our argument type needs.
std::string cformat(std::string_view flags, const char* length, char conv, auto value) {
  // For example, flags "05", length "ll" and conv 'd' build "%05lld".
  std::string spec = "%";
  spec.append(flags);
  spec.append(length);
  spec.push_back(conv);
  char small[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) bad("fprintf: bad format");
  // snprintf returns the length without the terminator, so n equal to 128 already means a cut
  // text. Long results do occur: "%f" of 1e300 needs over 300 characters.
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, n);
  // One extra byte for the terminator, dropped again by the resize.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
#pragma GCC diagnostic pop
  big.resize(n);
  return big;
}

const Arg& next(std::initializer_list<Arg>::const_iterator& it,
                std::initializer_list<Arg>::const_iterator end) {
  if (it == end) bad("fprintf: missing argument");
  return *it++;
}

// The held type has to match exactly, with no conversion: an int passed to "%f" is stored as long
// long and throws here.
template <typename T>
const T& as(const Arg& a) {
  const T* p = std::get_if<T>(&a.value());
  if (!p) bad("fprintf: bad argument");
  return *p;
}

}  // namespace

void fprintf(Channel::Out& ch, const std::function<void()>& after, Format format,
             std::initializer_list<Arg> args) {
  std::string_view fmt = format.view();
  auto it = args.begin();
  std::size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i++];
    if (c != '%') {
      ch.outputChar(c);
      continue;
    }
    std::size_t fstart = i;
    while (i < fmt.size() && isFlagChar(fmt[i])) i++;
    // A format that ends inside a conversion, such as "50%", stops here before fmt[i] is read past
    // the end.
    if (i >= fmt.size()) bad("fprintf: unknown format");
    std::string_view flags = fmt.substr(fstart, i - fstart);
    char conv = fmt[i++];
    switch (conv) {
      case '%':
        ch.outputChar('%');
        break;
      case 's': {
        std::string_view s = as<std::string_view>(next(it, args.end()));
        if (flags.empty()) {
          ch.output(s);
          break;
        }
        // The flags of "%s" are read as one signed width, counted in bytes. "%5s" of "abc" puts
        // two spaces before it and "%-5s" puts them after; longer text is not cut.
        long long p = 0;
        auto [ptr, ec] = std::from_chars(flags.data(), flags.data() + flags.size(), p);
        // Flags that are not wholly an integer are refused, so "%.3s" throws.
        if (ec != std::errc() || ptr != flags.data() + flags.size()) bad("fprintf: bad %s format");
        std::size_t width = static_cast<std::size_t>(p < 0 ? -p : p);
        std::string pad = s.size() < width ? std::string(width - s.size(), ' ') : std::string();
        if (p > 0) ch.output(pad);
        ch.output(s);
        if (p < 0) ch.output(pad);
        break;
      }
      case 'c':
        ch.outputChar(as<char>(next(it, args.end())));
        break;
      case 'd':
      case 'i': {
        const Arg& a = next(it, args.end());
        // An unsigned value prints with 'u' even under "%d", or one above the signed range would
        // come out negative.
        if (auto u = std::get_if<unsigned long long>(&a.value()))
          ch.output(cformat(flags, "ll", 'u', *u));
        else
          ch.output(cformat(flags, "ll", conv, as<long long>(a)));
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        const Arg& a = next(it, args.end());
        unsigned long long v;
        // Signed values are reinterpreted as 64 bits, so -1 under "%x" gives sixteen f's.
        if (auto s = std::get_if<long long>(&a.value()))
          v = static_cast<unsigned long long>(*s);
        else
          v = as<unsigned long long>(a);
        ch.output(cformat(flags, "ll", conv, v));
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G':
        ch.output(cformat(flags, "", conv, as<double>(next(it, args.end()))));
        break;
      case 'b':
        ch.output(as<bool>(next(it, args.end())) ? "true" : "false");
        break;
      case 'a':
      case 't':
        as<Arg::Print>(next(it, args.end())).p(ch);
        break;
      default:
        bad("fprintf: unknown format");
    }
  }
  // Reached only when the whole format was written without a throw; calling an empty std::function
  // would itself throw.
  if (after) after();
}

std::string sprintf(Format fmt, std::initializer_list<Arg> args) {
  auto into = std::make_shared<std::string>();
  {
    // The text goes to a string: a channel buffer of the usual 64 KB would
    // cost an allocation of that size for every line formatted.
    Channel::Out ch(std::make_unique<Channel::StringSink>(into), 256);
    fprintf(ch, {}, fmt, args);
    // Moves the text still in the channel's buffer into the string before it is returned.
    ch.flush();
  }
  return *into;
}

void init() {}

}  // namespace Pprintf
