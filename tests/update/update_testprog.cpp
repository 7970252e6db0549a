// One run of detection and commit over two roots, as client, or a server for
// such runs (through "-server"), for the tests that kill either host during
// a commit. Both sides know two test commands: one sets a root's in-memory
// archive to a named state built from the replica, one describes it.
//
//   update_testprog run STATE ROOT1 ROOT2 [PREFERENCE LINE...]
//       detection, then each archive set to STATE, then a commit
//   update_testprog check - ROOT1 ROOT2 [PREFERENCE LINE...]
//       detection, then a description of both archives and loads
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fileinfo.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "main.h"
#include "os.h"
#include "pbase/prefs.h"
#include "pbase/util.h"
#include "remote.h"
#include "startup.h"
#include "system/failure.h"
#include "system/system.h"
#include "update.h"

namespace {

std::optional<Remote::rootCmdClient<std::string, std::monostate>> setCmd;
std::optional<Remote::rootCmdClient<std::monostate, std::string>> describeCmd;

// "none", "bare" (the root directory alone) or "full" (with its files).
Update::archive stateOf(const Fspath::t& root, const std::string& state) {
  if (state == "none") return Update::NoArchive{};
  Fileinfo::t info = Fileinfo::get(false, root, Path::local{});
  Update::ArchiveDir d{info.props, {}};
  if (state == "full") {
    for (const Name::t& n : Os::childrenOf(root, Path::local{})) {
      Path::local p = Path::child(Path::local{}, n);
      Fileinfo::t fi = Fileinfo::get(false, root, p);
      if (fi.kind != Fileinfo::typ::FILE) continue;
      d.children.add(n, Update::ArchiveValue(Update::ArchiveFile{
                            fi.props, Os::fingerprint(root, p, fi), Fileinfo::stamp(fi),
                            Fileinfo::ressStamp(fi)}));
    }
  }
  return d;
}

std::string describe(const Update::archive& a) {
  const auto* d = std::get_if<Update::ArchiveDir>(&a);
  if (!d) return Update::archive2string(a);
  std::string s = "dir:";
  for (const auto& e : d->children) s += std::string(e.name.str()) + ",";
  return s;
}

void registerCmds() {
  setCmd = Remote::registerRootCmd<std::string, std::monostate>(
      "testSetArchive", [](Fspath::t root, std::string state) -> Lwt::thread<std::monostate> {
        Update::setArchiveLocal(Update::thisRootsGlobalName(root), stateOf(root, state));
        return Lwt::return_(std::monostate{});
      });
  describeCmd = Remote::registerRootCmd<std::monostate, std::string>(
      "testDescribe", [](Fspath::t root, std::monostate) -> Lwt::thread<std::string> {
        Update::archive a = Update::NoArchive{};
        try {
          a = Update::getArchive(Update::thisRootsGlobalName(root));
        } catch (const Failure::NotFound&) {
        }
        return Lwt::return_(describe(a));
      });
}

// The changes detection reports at the root: "none", or each child's name
// with the fingerprint of its new contents.
std::string summary(const Common::updateItem& ui) {
  if (std::holds_alternative<Common::NoUpdates>(ui.v)) return "none";
  if (const auto* e = std::get_if<Common::Error>(&ui.v)) return "error " + e->message;
  const auto& u = std::get<Common::Updates>(ui.v);
  const auto* d = std::get_if<Common::Dir>(&u.content);
  if (!d) return "not a directory";
  std::string s;
  for (const auto& [n, sub] : d->children) {
    s += std::string(n.str()) + "=";
    const auto* cu = std::get_if<Common::Updates>(&sub.v);
    const auto* f = cu ? std::get_if<Common::File>(&cu->content) : nullptr;
    const auto* c = f ? std::get_if<Common::ContentsUpdated>(&f->contents) : nullptr;
    s += c ? Os::fullfingerprint_to_string(c->fingerprint) : "?";
    s += " ";
  }
  return s;
}

std::string answerText(const Update::answer& a) {
  if (!a) return "nothing";
  std::ostringstream o;
  o << a->first << "/";
  for (unsigned char c : a->second) o << std::hex << static_cast<int>(c) << ".";
  return o.str();
}

int client(const std::vector<std::string>& args) {
  if (args.size() < 4) {
    std::cerr << "usage: update_testprog run|check STATE ROOT1 ROOT2 [PREF...]\n";
    return 2;
  }
  const std::string& mode = args[0];
  const std::string& state = args[1];
  Prefs::loadStrings(std::vector<std::string>(args.begin() + 4, args.end()));
  Globals::setRawRoots({args[2], args[3]});
  Lwt_unix::run(Globals::installRoots(std::nullopt));
  Update::storeRootsName(Globals::rootsList());
  Lwt_unix::run(Globals::propagatePrefs());
  auto pairs = Update::findUpdatesOnPaths(false, {Path::empty}, std::nullopt);
  std::cout << "scan0: " << summary(pairs.at(0).first.ui) << "\n";
  std::cout << "scan1: " << summary(pairs.at(0).second.ui) << "\n";
  std::cout.flush();
  if (mode == "run") {
    for (const Common::root& r : Globals::rootsList()) Lwt_unix::run((*setCmd)(r, state));
    Update::commitUpdates();
    std::cout << "committed\n";
  } else {
    int i = 0;
    for (const Common::root& r : Globals::rootsList())
      std::cout << "archive" << i++ << ": " << Lwt_unix::run((*describeCmd)(r, std::monostate{}))
                << "\n";
    auto full = Lwt_unix::run(Update::loadArchives(false));
    std::cout << "full: " << answerText(full.answers.at(0)) << " " << answerText(full.answers.at(1))
              << "\n";
    auto again = Lwt_unix::run(Update::loadArchives(true));
    std::cout << "reload: " << answerText(again.answers.at(0)) << " "
              << answerText(again.answers.at(1)) << "\n";
  }
  // The run holds its locks from detection on; its end releases them.
  Lwt_unix::run(Update::unlockArchives());
  std::cout.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  int code = 1;
  try {
    Lwt_unix::runOnLogicStack([&] {
      Startup::initAll();
      registerCmds();
      Util::setWarnPrinter([](const std::string& s) { std::cout << "warning: " << s << "\n"; });
      std::vector<std::string> args(argv + 1, argv + argc);
      if (!args.empty() && args[0] == "-server") {
        Main::prePass();
        code = 0;
        return;
      }
      code = client(args);
    });
  } catch (const Util::ExitRequest& e) {
    code = e.code;
  } catch (const Util::Fatal& e) {
    std::cout << "fatal: " << e.message() << "\n";
    code = 1;
  } catch (const Util::Transient& e) {
    std::cout << "transient: " << e.message() << "\n";
    code = 1;
  } catch (const std::exception& e) {
    std::cout << "exception: " << e.what() << "\n";
    code = 3;
  }
  std::cout.flush();
  return code;
}
