// Update detection on a real tree, timed by phase, and the resident memory
// an archive costs per file. Driven by bench/update_vs_find.sh, which times
// the find and md5sum passes over the same tree in the same run.
//
//   update_bench scan ROOT     first scan, marking scan, rescans with and
//                              without directory marks (seconds, best of 3)
//   update_bench memory N      peak resident bytes per file of an archive
//                              of N files, 10 per directory
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "fspath.h"
#include "startup.h"
#include "update.h"
#include "xferhint.h"

namespace {

using Update::archive;

archive archiveOf(const Common::updateItem& u) {
  const auto* up = std::get_if<Common::Updates>(&u.v);
  if (!up) return Update::NoArchive{};
  if (const auto* f = std::get_if<Common::File>(&up->content)) {
    const auto& c = std::get<Common::ContentsUpdated>(f->contents);
    return Update::ArchiveFile{f->props, c.fingerprint, c.stamp, c.ressStamp};
  }
  if (const auto* l = std::get_if<Common::Symlink>(&up->content))
    return Update::ArchiveSymlink{l->target};
  if (const auto* d = std::get_if<Common::Dir>(&up->content)) {
    std::vector<Update::NameMapEntry> kids;
    kids.reserve(d->children.size());
    for (const auto& [n, cu] : d->children) kids.push_back({n, archiveOf(cu)});
    return Update::ArchiveDir{Props::setLength(d->props, 0), Update::NameMap::ofSorted(kids)};
  }
  return Update::NoArchive{};
}

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return 0;
}

double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Update::walkResult walk(const Fspath::t& root, const archive& a, bool marks) {
  Update::scanInfo s;
  s.fastCheck = true;
  s.dirFastCheck = marks;
  s.dirStamp = 4242;
  return Update::buildUpdate(a, root, Path::empty, Path::forceLocal(Path::empty), Path::empty,
                             Update::pathTree{}, s);
}

int scan(const std::string& dir) {
  Fspath::t root = Fspath::localString2fspath(dir);
  Update::walkResult first;
  double tFirst = seconds([&] { first = walk(root, Update::NoArchive{}, true); });
  archive a = archiveOf(first.item);
  Update::walkResult marking;
  double tMark = seconds([&] { marking = walk(root, a, true); });
  double best[2] = {1e9, 1e9};
  for (int i = 0; i < 3; ++i)
    for (int m = 0; m < 2; ++m) {
      Update::walkResult r;
      double t = seconds([&] { r = walk(root, marking.root ? *marking.root : a, m == 1); });
      if (!std::holds_alternative<Common::NoUpdates>(r.item.v)) {
        std::fprintf(stderr, "unexpected updates in an unchanged rescan\n");
        return 1;
      }
      best[m] = std::min(best[m], t);
    }
  std::printf("first %.3f\nmarking %.3f\nrescan_nomarks %.3f\nrescan_marks %.3f\n", tFirst, tMark,
              best[0], best[1]);
  return 0;
}

// An archive shaped like a real one: a 16-byte digest, an inode stamp,
// names of a dozen bytes, the properties a stat gives.
int memory(long n) {
  Props::t fileProps = Props::setTime(Props::setLength(Props::fileDefault(), 12345), 1.6e9);
  long before = statusKb("VmRSS:");
  std::vector<Update::NameMapEntry> dirs;
  long dirsCount = (n + 9) / 10;
  dirs.reserve(dirsCount);
  long made = 0;
  for (long d = 0; d < dirsCount; ++d) {
    std::vector<Update::NameMapEntry> files;
    files.reserve(10);
    for (int i = 0; i < 10 && made < n; ++i, ++made) {
      std::string digest(16, '\0');
      for (int k = 0; k < 16; ++k) digest[k] = static_cast<char>((made * 131 + k * 7) & 0xff);
      files.push_back(
          {Name::fromString("file" + std::to_string(i) + ".txt"),
           archive(Update::ArchiveFile{fileProps,
                                       Os::fullfingerprint{Fingerprint::ofDigest(digest),
                                                           Fingerprint::dummy()},
                                       Fileinfo::InodeStamp{static_cast<int>(made)},
                                       Osx::NoRess{}})});
    }
    std::string dn = std::to_string(d);
    dn.insert(0, 8 - dn.size(), '0');  // names in ascending order
    dirs.push_back({Name::fromString("dir" + dn),
                    archive(Update::ArchiveDir{Props::dirDefault(),
                                               Update::NameMap::ofSorted(std::move(files))})});
  }
  archive a = Update::ArchiveDir{Props::dirDefault(), Update::NameMap::ofSorted(std::move(dirs))};
  long after = statusKb("VmRSS:");
  std::printf("files %ld\nrss_bytes_per_file %.1f\npeak_kb %ld\n", n,
              (after - before) * 1024.0 / static_cast<double>(n), statusKb("VmHWM:"));
  return std::holds_alternative<Update::ArchiveDir>(a) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Startup::initAll();
  Prefs::set(Xferhint::xferbycopying(), false);
  if (argc == 3 && std::string(argv[1]) == "scan") return scan(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "memory") return memory(std::atol(argv[2]));
  std::fprintf(stderr, "usage: update_bench scan ROOT | memory N\n");
  return 2;
}
