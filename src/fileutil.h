// Two string operations on file names shared by relative paths and local
// root paths.
#pragma once

#include <string>
#include <string_view>

namespace Fileutil {

// Every '\' made '/'; a string without '\' is handed back as it came.
std::string backslashes2forwardslashes(std::string s);

// Every trailing '/' removed: "a//" gives "a", "/" the empty string.
std::string removeTrailingSlashes(std::string_view s);

void init();

}  // namespace Fileutil
