/*
 * Cleans up slashes in path text, working byte by byte; each function returns its own string, so
 * the caller's stays as it was.
 */
#include "fileutil.h"

#include <algorithm>

namespace Fileutil {

std::string backslashes2forwardslashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string removeTrailingSlashes(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == '/') --n;
  return std::string(s.substr(0, n));
}

void init() {}

}  // namespace Fileutil
