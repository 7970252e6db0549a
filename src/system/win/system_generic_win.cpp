// The byte-string system interface on Windows: the bytes of a path are the
// system's ANSI code page, as the narrow-character system calls take them.
// It shares the Windows implementation with the Unicode one and converts
// through that code page instead of UTF-8.
#include <windows.h>

#include <cstdio>

#include "system/system_generic.h"
#include "system/win/system_win.h"

namespace System_generic {

using System::fspath;

namespace {
std::vector<std::string> gArgv;

bool isSep(char c) {
  return c == '/' || c == '\\' || c == ':';
}
}  // namespace

System::TerminalState terminalStateOf(Channel::OsFd) {
  return impl().terminalStateFunctions();
}

fspath fspathConcat(const fspath& dir, const std::string& name) {
  if (dir.empty() || isSep(dir.back())) return dir + name;
  return dir + "\\" + name;
}

fspath fspathDirname(const fspath& p) {
  std::size_t start = 0;
  std::string drive;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    drive = p.substr(0, 2);
    start = 2;
  }
  std::string rest = p.substr(start);
  std::size_t i = rest.find_last_of("/\\:");
  if (i == std::string::npos) return drive + ".";
  if (i == 0) return drive + "\\";
  return drive + rest.substr(0, i);
}

System::FullOps& impl() {
  // Lives as long as the process.
  static System::FullOps* g = System_win::M(false, System_win::Encoding::Ansi).release();
  return *g;
}

void setArgv(int argc, char** argv) {
  gArgv.clear();
  for (int i = 0; i < argc; i++) gArgv.emplace_back(argv[i]);
}

}  // namespace System_generic
