// The first copy of a real tree, the way propagation copies it: every
// directory created, every file's contents into a temporary file beside
// its destination (checked against the scan's fingerprint, the source
// checked unchanged), renamed into place, and one durability flush of each
// replica at the end. Driven by bench/copy_vs_rsync.sh, which times
// `rsync -a` and `cp -a` on the same tree in the same run.
//
//   copy_bench local SRC DST         both roots in this process
//   copy_bench serve PORT            a server on 127.0.0.1:PORT
//   copy_bench remote SRC PORT DST   DST on that server, through a socket
//
// Prints the seconds of each phase: scan, copy, durable.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "clroot.h"
#include "common.h"
#include "copy.h"
#include "files.h"
#include "fs.h"
#include "fspath.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "lwt/lwt_util.h"
#include "os.h"
#include "remote.h"
#include "startup.h"
#include "system/system.h"
#include "update.h"

namespace {

double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct item {
  Path::local path;
  enum { File, Dir, Link } kind = File;
  Props::t props;
  Common::ContentsUpdated contents;
  std::string target;
};

void collect(const Common::updateItem& u, const Path::local& path, std::vector<item>& out) {
  const auto* up = std::get_if<Common::Updates>(&u.v);
  if (!up) return;
  if (const auto* f = std::get_if<Common::File>(&up->content)) {
    out.push_back({path, item::File, f->props, std::get<Common::ContentsUpdated>(f->contents), {}});
  } else if (const auto* l = std::get_if<Common::Symlink>(&up->content)) {
    out.push_back({path, item::Link, Props::dummy(), {}, l->target});
  } else if (const auto* d = std::get_if<Common::Dir>(&up->content)) {
    if (!Path::isEmpty(path)) out.push_back({path, item::Dir, d->props, {}, {}});
    for (const auto& [n, c] : d->children) collect(c, Path::child(path, n), out);
  }
}

std::vector<item> scan(const Fspath::t& root) {
  Update::scanInfo s;
  s.fastCheck = true;
  s.dirFastCheck = true;
  s.dirStamp = 4242;
  Update::walkResult r = Update::buildUpdate(Update::NoArchive{}, root, Path::empty,
                                             Path::forceLocal(Path::empty), Path::empty,
                                             Update::pathTree{}, s);
  std::vector<item> items;
  collect(r.item, Path::forceLocal(Path::empty), items);
  return items;
}

// What the copy into place does around the content transfer, on the
// destination's host: directories first, then each file's rename.
struct mkdirArgs {
  std::vector<std::pair<Path::local, Props::t>> dirs;
  std::vector<std::pair<Path::local, std::string>> links;
  static constexpr auto marshalFields() {
    return std::tuple{&mkdirArgs::dirs, &mkdirArgs::links};
  }
};
struct installArgs {
  Fspath::t workingDir;
  Path::local temp, final;
  static constexpr auto marshalFields() {
    return std::tuple{&installArgs::workingDir, &installArgs::temp, &installArgs::final};
  }
};
std::optional<Remote::rootCmdClient<mkdirArgs, void>> mkdirCmd;
std::optional<Remote::rootCmdClient<installArgs, void>> installCmd;

void registerCommands() {
  mkdirCmd = Remote::registerRootCmd<mkdirArgs, void>(
      "benchMkdirs", [](Fspath::t root, mkdirArgs a) -> Lwt::thread<void> {
        if (!Fs::file_exists(root)) Fs::mkdir(root, 0755);
        for (const auto& [p, props] : a.dirs) Os::createDir(root, p, props);
        for (const auto& [p, target] : a.links) Os::symlink(root, p, target);
        return Lwt::return_unit();
      });
  installCmd = Remote::registerRootCmd<installArgs, void>(
      "benchInstall", [](Fspath::t, installArgs a) -> Lwt::thread<void> {
        Os::rename("install", a.workingDir, a.temp, a.workingDir, a.final);
        return Lwt::return_unit();
      });
}

Lwt::thread<void> copyOne(Common::root from, Common::root to, item it, int id) {
  auto parent = Path::deconstructRev(it.path);
  Name::t name = parent->first;
  Fspath::t workingDir = Fspath::concat(to.fspath, parent->second);
  Path::local final = Path::child(Path::forceLocal(Path::empty), name);
  Path::local temp = Os::tempPath(workingDir, final, false);
  auto th = Copy::file(from, it.path, to, workingDir, temp, final, Files::copyMode::copy(),
                       it.props, it.contents.fingerprint, it.contents.stamp,
                       it.contents.ressStamp, id);
  co_await th;
  auto ith = (*installCmd)(to, installArgs{workingDir, temp, final});
  co_await ith;
}

int copyTree(const std::string& srcDir, const Common::root& to, int inFlight) {
  Common::root from{Common::LocalHost{}, Fspath::localString2fspath(srcDir)};
  // The source answers only for the roots of the synchronization.
  Globals::setInstalledRoots({from, to});
  std::vector<item> items;
  double tScan = seconds([&] { items = scan(from.fspath); });
  mkdirArgs dirs;
  std::vector<item> files;
  for (item& it : items) {
    if (it.kind == item::Dir)
      dirs.dirs.emplace_back(it.path, it.props);
    else if (it.kind == item::Link)
      dirs.links.emplace_back(it.path, it.target);
    else
      files.push_back(std::move(it));
  }
  int failures = 0;
  double tCopy = seconds([&] {
    Lwt_unix::run((*mkdirCmd)(to, dirs));
    Lwt_util::region region = Lwt_util::make_region(inFlight);
    std::vector<Lwt::thread<void>> ths;
    ths.reserve(files.size());
    int id = 0;
    for (const item& it : files) {
      int myId = id++;
      ths.push_back(Lwt::catch_(
          [=, &region]() {
            return Lwt_util::run_in_region(region, 1,
                                           [=]() { return copyOne(from, to, it, myId); });
          },
          [&failures, path = it.path](std::exception_ptr e) {
            if (failures++ < 5)
              std::fprintf(stderr, "failed %s: %s\n", Path::toString(path).c_str(),
                           Util::printException(e).c_str());
            return Lwt::return_unit();
          }));
    }
    Lwt_unix::run(Lwt_util::join(std::move(ths)));
  });
  double tDurable = seconds([&] { Lwt_unix::run(Copy::makeDurable({from, to})); });
  std::printf("files %zu\nscan %.3f\ncopy %.3f\ndurable %.3f\n", files.size(), tScan, tCopy,
              tDurable);
  if (failures) std::fprintf(stderr, "%d failures\n", failures);
  return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  Startup::initAll();
  registerCommands();
  // COPY_BENCH_STREAM=false measures the transfer without the stream.
  if (const char* v = std::getenv("COPY_BENCH_STREAM"); v && std::string(v) == "false")
    Prefs::set(Remote::stream(), false);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "local" && argc == 4) {
    Common::root to{Common::LocalHost{}, Fspath::localString2fspath(argv[3])};
    // Local items run one after another: the copy itself never waits.
    return copyTree(argv[2], to, 1);
  }
  if (mode == "serve" && argc == 3) {
    Remote::waitOnPort(std::string("127.0.0.1"), argv[2]);
    return 0;
  }
  if (mode == "remote" && argc == 5) {
    std::string text = std::string("socket://127.0.0.1:") + argv[3] + "/" + argv[4];
    Common::root to =
        Lwt_unix::run(Remote::canonizeRoot(text, Clroot::parseRoot(text), std::nullopt));
    return copyTree(argv[2], to, 64);
  }
  std::fprintf(stderr,
               "usage: copy_bench local SRC DST | serve PORT | remote SRC PORT DST\n");
  return 2;
}
