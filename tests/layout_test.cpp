// Operating-system headers stay in the platform folders, so the Windows
// build remains possible; and each layer includes only its own headers and
// those of the layers below it, the order the build's libraries link in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Helper programs stand alone beside the program and talk to the system
// directly.
const char* const kHelperProgramFolders[] = {"src/fsmonitor/"};

bool inPlatformFolder(const std::string& rel) {
  for (const char* helper : kHelperProgramFolders)
    if (rel.rfind(helper, 0) == 0) return true;
  for (const char* top : {"src/", "tests/"})
    for (const char* area : {"system/", "lwt/"})
      for (const char* plat : {"posix/", "win/"})
        if (rel.rfind(std::string(top) + area + plat, 0) == 0) return true;
  return false;
}

// The header named by an #include <...> line, or empty.
std::string includedHeader(const std::string& line) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return "";
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return "";
  std::size_t open = line.find('<', i);
  std::size_t close = line.find('>', open == std::string::npos ? i : open);
  if (open == std::string::npos || close == std::string::npos) return "";
  return line.substr(open + 1, close - open - 1);
}

// The header named by an #include "..." line, or empty.
std::string includedProjectHeader(const std::string& line) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return "";
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return "";
  std::size_t open = line.find('"', i);
  std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return "";
  return line.substr(open + 1, close - open - 1);
}

// The modules of the window (the GTK+ 2 interface), by file stem in src/.
const char* const kWindowModules[] = {"uigtk2", "pixmaps"};

bool isWindowFile(const std::string& rel) {
  std::string name = rel.substr(rel.rfind('/') + 1);
  std::string stem = name.substr(0, name.find('.'));
  for (const char* m : kWindowModules)
    if (stem == m) return true;
  return false;
}

// The layers from the bottom up, as CMakeLists.txt builds them.
enum class Layer { System, Base, EventLoop, Core, Window, Program };
const char* layerName(Layer l) {
  static const char* names[] = {"system", "base", "event loop", "core", "window", "program"};
  return names[static_cast<int>(l)];
}

// The layer of a file, by its path below src/.
Layer layerOf(const std::string& rel) {
  if (rel.rfind("system/", 0) == 0) return Layer::System;
  if (rel.rfind("pbase/", 0) == 0) return Layer::Base;
  if (rel.rfind("lwt/", 0) == 0) return Layer::EventLoop;
  if (rel.find('/') == std::string::npos && isWindowFile(rel)) return Layer::Window;
  std::string stem = rel.substr(0, rel.find('.'));
  for (const char* b : {"unicode", "unicode_tables", "bytearray", "putil", "projectinfo"})
    if (stem == b) return Layer::Base;
  if (stem.rfind("link", 0) == 0) return Layer::Program;
  return Layer::Core;
}

bool isOsHeader(const std::string& h) {
  static const std::set<std::string> names = {
      "unistd.h", "fcntl.h",   "dirent.h",  "termios.h",  "poll.h",     "pwd.h",
      "grp.h",    "spawn.h",   "dlfcn.h",   "pthread.h",  "signal.h",   "netdb.h",
      "pty.h",    "utime.h",   "windows.h", "winsock2.h", "ws2tcpip.h", "io.h",
      "direct.h", "process.h", "shlobj.h",  "utmp.h",     "syslog.h",   "ifaddrs.h"};
  if (names.count(h)) return true;
  for (const char* dir : {"sys/", "netinet/", "arpa/", "linux/", "asm/", "bits/"})
    if (h.rfind(dir, 0) == 0) return true;
  return false;
}

}  // namespace

TEST(Layout, SystemHeadersOnlyInPlatformFolders) {
  fs::path root = PARIVO_SOURCE_DIR;
  std::vector<std::string> offenders;
  for (const char* top : {"src", "tests", "bench"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      if (!e.is_regular_file()) continue;
      auto ext = e.path().extension().string();
      if (ext != ".h" && ext != ".cpp" && ext != ".hpp" && ext != ".cc") continue;
      std::string rel = fs::relative(e.path(), root).generic_string();
      if (inPlatformFolder(rel)) continue;
      std::ifstream in(e.path());
      std::string line;
      int n = 0;
      while (std::getline(in, line)) {
        n++;
        if (isOsHeader(includedHeader(line))) offenders.push_back(rel + ":" + std::to_string(n));
      }
    }
  }
  EXPECT_TRUE(offenders.empty()) << "system headers outside platform folders: "
                                 << ::testing::PrintToString(offenders);
}

TEST(Layout, LayersIncludeOnlyThemselvesAndBelow) {
  EXPECT_EQ(layerOf("system/posix/channel_posix.cpp"), Layer::System);
  EXPECT_EQ(layerOf("pbase/util.h"), Layer::Base);
  EXPECT_EQ(layerOf("unicode_tables.cpp"), Layer::Base);
  EXPECT_EQ(layerOf("lwt/lwt.h"), Layer::EventLoop);
  EXPECT_EQ(layerOf("startup.cpp"), Layer::Core);
  EXPECT_EQ(layerOf("uigtk2.h"), Layer::Window);
  EXPECT_EQ(layerOf("pixmaps.cpp"), Layer::Window);
  EXPECT_EQ(layerOf("linktext.cpp"), Layer::Program);
  fs::path src = fs::path(PARIVO_SOURCE_DIR) / "src";
  std::vector<std::string> offenders;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    auto ext = e.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    std::string rel = fs::relative(e.path(), src).generic_string();
    Layer mine = layerOf(rel);
    std::ifstream in(e.path());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      n++;
      std::string h = includedProjectHeader(line);
      if (h.empty()) continue;
      Layer theirs = layerOf(h);
      if (theirs > mine)
        offenders.push_back(rel + ":" + std::to_string(n) + " (" + layerName(mine) + ") includes " +
                            h + " (" + layerName(theirs) + ")");
    }
  }
  EXPECT_TRUE(offenders.empty()) << "includes against the layer order: "
                                 << ::testing::PrintToString(offenders);
}

namespace {

// Headers of one platform only.
bool isPosixHeader(const std::string& h) {
  static const std::set<std::string> names = {"unistd.h", "fcntl.h",   "dirent.h", "termios.h",
                                              "poll.h",   "pwd.h",     "grp.h",    "spawn.h",
                                              "dlfcn.h",  "pthread.h", "netdb.h",  "pty.h",
                                              "utime.h",  "utmp.h",    "syslog.h", "ifaddrs.h"};
  if (names.count(h)) return true;
  for (const char* dir : {"sys/", "netinet/", "arpa/", "linux/", "asm/", "bits/"})
    if (h.rfind(dir, 0) == 0) return true;
  return false;
}
bool isWindowsHeader(const std::string& h) {
  static const std::set<std::string> names = {"windows.h", "winsock2.h", "ws2tcpip.h", "io.h",
                                              "direct.h",  "process.h",  "shlobj.h",   "shellapi.h",
                                              "afunix.h",  "winternl.h"};
  return names.count(h) > 0;
}

}  // namespace

// A platform folder holds one platform's code: the Windows folders use no
// POSIX header and no POSIX folder's header, and the other way round.
TEST(Layout, PlatformFoldersKeepToTheirPlatform) {
  fs::path root = PARIVO_SOURCE_DIR;
  std::vector<std::string> offenders;
  int winFiles = 0;
  for (const char* top : {"src", "tests"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      if (!e.is_regular_file()) continue;
      auto ext = e.path().extension().string();
      if (ext != ".h" && ext != ".cpp") continue;
      std::string rel = fs::relative(e.path(), root).generic_string();
      bool win = rel.find("/win/") != std::string::npos;
      bool posix = rel.find("/posix/") != std::string::npos;
      if (!win && !posix) continue;
      winFiles += win;
      std::ifstream in(e.path());
      std::string line;
      int n = 0;
      while (std::getline(in, line)) {
        n++;
        std::string sys = includedHeader(line), proj = includedProjectHeader(line);
        bool wrong = win ? isPosixHeader(sys) || proj.find("/posix/") != std::string::npos
                         : isWindowsHeader(sys) || proj.find("/win/") != std::string::npos;
        if (wrong) offenders.push_back(rel + ":" + std::to_string(n));
      }
    }
  }
  EXPECT_GT(winFiles, 0) << "no Windows platform folder was seen";
  EXPECT_TRUE(offenders.empty()) << "another platform's headers in a platform folder: "
                                 << ::testing::PrintToString(offenders);
}

namespace {

// Headers of GTK and the libraries it stands on.
bool isGtkHeader(const std::string& h) {
  for (const char* p : {"gtk/", "gdk/", "gdk-pixbuf/", "glib/", "gobject/", "gio/", "pango/",
                        "cairo/", "atk/", "X11/"})
    if (h.rfind(p, 0) == 0) return true;
  for (const char* n : {"glib.h", "glib-object.h", "gmodule.h", "cairo.h", "gdkconfig.h"})
    if (h == n) return true;
  return false;
}

}  // namespace

// Only the window's library (its modules in src/) and its tests see GTK: the core, the
// link steps and the text program build without GTK's headers, and the
// text program includes nothing of the window.
TEST(Layout, GtkOnlyInTheWindow) {
  fs::path root = PARIVO_SOURCE_DIR;
  std::vector<std::string> offenders;
  int windowFiles = 0;
  for (const char* top : {"src", "tests", "bench"}) {
    if (!fs::exists(root / top)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / top)) {
      if (!e.is_regular_file()) continue;
      auto ext = e.path().extension().string();
      if (ext != ".h" && ext != ".cpp") continue;
      std::string rel = fs::relative(e.path(), root).generic_string();
      bool window = (rel.rfind("src/", 0) == 0 && rel.find('/', 4) == std::string::npos &&
                     isWindowFile(rel)) ||
                    rel.rfind("tests/gui/", 0) == 0;
      bool textProgram = rel == "src/linktext.cpp";
      windowFiles += window;
      std::ifstream in(e.path());
      std::string line;
      int n = 0;
      while (std::getline(in, line)) {
        n++;
        bool gtk = isGtkHeader(includedHeader(line));
        std::string h = includedProjectHeader(line);
        bool windowHeader =
            h.rfind("gui/", 0) == 0 || (h.find('/') == std::string::npos && isWindowFile(h));
        if ((gtk && !window) || (windowHeader && textProgram))
          offenders.push_back(rel + ":" + std::to_string(n));
      }
    }
  }
  EXPECT_GT(windowFiles, 0) << "no file of the window was seen";
  EXPECT_TRUE(offenders.empty()) << "GTK or the window outside the window's files: "
                                 << ::testing::PrintToString(offenders);
}

// One module is one pair of files in src/: every src/*.cpp but the link
// steps has its header beside it, a module is never split over several
// .cpp files (update.h with an update_find.cpp beside it), and src/ has no
// folders but the layers' and the helper programs'.
TEST(Layout, EachModuleIsOneHeaderAndOneSource) {
  fs::path src = fs::path(PARIVO_SOURCE_DIR) / "src";
  const std::set<std::string> linkSteps = {"linktext", "linkgtk2"};
  std::set<std::string> allowedDirs = {"pbase", "system", "lwt"};
  for (const char* helper : kHelperProgramFolders) {
    std::string d = std::string(helper).substr(4);  // after "src/"
    allowedDirs.insert(d.substr(0, d.find('/')));
  }
  std::set<std::string> headers, sources;
  std::vector<std::string> offenders;
  for (const auto& e : fs::directory_iterator(src)) {
    std::string name = e.path().filename().string();
    if (e.is_directory()) {
      if (!allowedDirs.count(name)) offenders.push_back("src/" + name + "/: not a layer's folder");
      continue;
    }
    std::string ext = e.path().extension().string(), stem = e.path().stem().string();
    if (ext == ".h") headers.insert(stem);
    if (ext == ".cpp") sources.insert(stem);
  }
  EXPECT_TRUE(sources.count("startup") && headers.count("startup")) << "src/ was not read";
  for (const std::string& s : sources) {
    if (linkSteps.count(s) || headers.count(s)) continue;
    // The longest module name the file's name begins with.
    std::string owner;
    for (std::size_t cut = s.find('_'); cut != std::string::npos; cut = s.find('_', cut + 1))
      if (headers.count(s.substr(0, cut))) owner = s.substr(0, cut);
    if (!owner.empty())
      offenders.push_back("src/" + s + ".cpp: a second source of module " + owner +
                          " (fold it into src/" + owner + ".cpp)");
    else
      offenders.push_back("src/" + s + ".cpp: no src/" + s + ".h");
  }
  EXPECT_TRUE(offenders.empty()) << "modules not kept as one .h/.cpp pair: "
                                 << ::testing::PrintToString(offenders);
}
