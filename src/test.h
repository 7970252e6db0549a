// The built-in self-test (`selftest`): after the normal start-up has
// connected both roots, it empties them, writes small trees into them,
// synchronizes without asking anything and compares what it finds with what
// it expects, in the roots and in the backup directories.
//
// It deletes everything in both roots and in the backup directory of every
// host, so every host checks, before it deletes anything, that the last
// component of the root (and of its backup directory) names it a test
// directory, and that it is neither the top of the file system nor the
// home directory.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fspath.h"
#include "name.h"

namespace Test {

struct fs;
struct File {
  std::string contents;
  static constexpr auto marshalFields() { return std::tuple{&File::contents}; }
};
struct Link {
  std::string target;
  static constexpr auto marshalFields() { return std::tuple{&Link::target}; }
};
struct Dir {
  // Names are checked as they are decoded: none can reach outside the tree.
  std::vector<std::pair<Name::t, fs>> entries;
  static constexpr auto marshalFields() { return std::tuple{&Dir::entries}; }
};
struct fs {
  std::variant<File, Link, Dir> node;
  static constexpr auto marshalFields() { return std::tuple{&fs::node}; }
};

std::string fs2string(const fs& t);
std::string fsopt2string(const std::optional<fs>& t);
bool equal(const fs& a, const fs& b);

// Local file operations on a tree.
std::optional<fs> readfs(const Fspath::t& path);
void writefs(const Fspath::t& path, const fs& tree);
void remove_file_or_dir(const Fspath::t& path);

// Util::Fatal unless this host may empty the directory: the last component
// of p holds "test", and p is neither the file-system root nor the home
// directory. what names it in the message ("root", "backup directory").
void checkDeletable(const Fspath::t& p, const std::string& what);

// The test function the start-up runs with `selftest`.
void test();

void init();

}  // namespace Test
