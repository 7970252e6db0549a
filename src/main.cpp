#include "main.h"

#include <exception>
#include <functional>
#include <optional>

#include "os.h"
#include "pbase/prefs.h"
#include "remote.h"

namespace Main {
namespace {

struct State {
  Prefs::pref<bool> server;
  Prefs::pref<std::optional<int>> socket;
  Prefs::pref<std::string> host;
};

State*& statePtr() {
  static State* s = nullptr;
  return s;
}

std::string failureText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Util::Fatal& f) {
    return "Fatal error: " + f.message();
  } catch (const Util::Transient& t) {
    return "Error: " + t.message();
  } catch (...) {
    return Util::printException(std::current_exception());
  }
}

// A server mode: whatever fails ends the process with status 1.
[[noreturn]] void catchAll(const std::function<void()>& f) {
  try {
    Util::msg("%s", "Starting catch_all...\n");
    f();
    Util::msg("%s", "Done catch_all...\n");
  } catch (const Util::ExitRequest&) {
    throw;
  } catch (...) {
    Util::msg("Parivo failed: %s\n", failureText(std::current_exception()));
    throw Util::ExitRequest{1};
  }
  throw Util::ExitRequest{0};
}

}  // namespace

void serveIfAsked(const Util::StringMap<std::vector<std::string>>& scan) {
  Util::supplyFileInParivoDirFn([](const std::string& name) { return Os::fileInParivoDir(name); });
  bool serving = scan.count("server") || scan.count("socket");
  // A server has no interface: until a client shows them, its warnings go
  // to standard error.
  if (serving) Util::setWarnPrinter([](const std::string& w) { Util::msg("%s", w); });
  if (scan.count("server")) {
    catchAll([] {
      Os::createParivoDir();
      Remote::beAServer();
    });
  }
  auto socket = scan.find("socket");
  if (socket != scan.end() && !socket->second.empty()) {
    // The scan keeps the last occurrence first.
    std::string port = socket->second.front();
    std::optional<std::string> host;
    auto h = scan.find("host");
    if (h != scan.end() && !h->second.empty()) host = h->second.front();
    catchAll([&] {
      Os::createParivoDir();
      Remote::waitOnPort(host, port);
    });
  }
}

void init() {
  if (statePtr()) return;
  statePtr() = new State();
  State& s = *statePtr();
  s.server = Prefs::createBool({.name = "server", .dflt = false, .doc = "*normal or server mode"});
  s.socket = Prefs::create<std::optional<int>>(
      {.name = "socket", .doc = "!act as a server on a socket"},
      [](const std::optional<int>&, const std::string& text) -> std::optional<int> {
        std::size_t used = 0;
        int v = 0;
        try {
          v = std::stoi(text, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (text.empty() || used != text.size())
          throw Prefs::IllegalValue("-socket must be followed by a number");
        return v;
      },
      [](const std::optional<int>& v) {
        return v ? std::vector<std::string>{std::to_string(*v)} : std::vector<std::string>{};
      });
  s.host = Prefs::createString({.name = "host",
                                .dflt = "",
                                .doc = "!bind the socket to this host name in server socket mode"});
}

}  // namespace Main
