// A compromised server: started by a real client through the test's remote
// shell ("hostile_server -server"), it answers the client's requests with
// the program's own commands, as an honest server would, but first calls on
// its client the command that HOSTILE_ATTACK names, with paths under
// HOSTILE_OUTSIDE, a directory outside the client's roots. The answer goes
// to the file HOSTILE_LOG.
//
//   installPrefs            a copy program that touches OUTSIDE/ran, for every file
//   transferFile            HOSTILE_SOURCE/payload written to OUTSIDE/pwned
//   finishExternalTransfer  OUTSIDE/victim given the properties of HOSTILE_SOURCE/payload
//   getfs                   OUTSIDE set up as a served root, then its tree read
//   makeRootEmpty           the same, then OUTSIDE emptied
//   fingerprintSubfile      the fingerprint of OUTSIDE/secret's first bytes
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fileinfo.h"
#include "hostile_support.h"
#include "lwt/lwt_unix.h"
#include "os.h"
#include "pbase/prefs.h"
#include "pbase/trace.h"
#include "startup.h"
#include "system/channel.h"
#include "system/system.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void log(const std::string& line) {
  std::ofstream(env("HOSTILE_LOG"), std::ios::app) << line << "\n";
}

template <typename T>
Prefs::dumpEntry pref(const std::string& name, const T& v) {
  return {name, false, Prefs::ValueCodec<T>::encode(v, {name})};
}

Hostile::transferFileArgs transferInto(const Remote::connection& c, const std::string& target) {
  Fspath::t source = Fspath::localString2fspath(env("HOSTILE_SOURCE"));
  Path::local payload = Path::localFromWire("payload");
  // This side reads the payload for the client, as the source of a copy.
  Remote::detail::serveRootForTesting(c, source);
  Fileinfo::t info = Fileinfo::get(false, source, payload);
  Hostile::transferFileArgs a;
  a.fspathFrom = source;
  a.pathFrom = payload;
  a.fspathTo = Fspath::localString2fspath(env("HOSTILE_OUTSIDE"));
  a.pathTo = Path::localFromWire(target);
  a.realPathTo = a.pathTo;
  a.update = Files::copyMode::copy();
  a.desc = info.props;
  a.fp = Os::fingerprint(source, payload, info);
  a.ress = Osx::NoRess{};
  return a;
}

Lwt::thread<void> attack(Remote::connection c, std::string what) {
  std::string outside = env("HOSTILE_OUTSIDE");
  Fspath::t out = Fspath::localString2fspath(outside);
  std::string r;
  if (what == "installPrefs") {
    std::vector<Prefs::dumpEntry> d = {pref<std::string>("copyprog", "touch " + outside + "/ran;"),
                                       pref<int>("copythreshold", 0)};
    r = co_await Hostile::request(c, "installPrefs", d);
  } else if (what == "transferFile") {
    r = co_await Hostile::request(c, "transferFile", transferInto(c, "pwned"));
  } else if (what == "finishExternalTransfer") {
    r = co_await Hostile::request(c, "finishExternalTransfer", transferInto(c, "victim"));
  } else if (what == "getfs" || what == "makeRootEmpty") {
    r = co_await Hostile::request(c, "canonizeOnServer",
                                  Hostile::canonizeArgs{outside, false});
    log("canonizeOnServer: " + r);
    r = co_await Hostile::request(c, what, std::pair<Fspath::t, std::monostate>{out, {}});
  } else if (what == "fingerprintSubfile") {
    r = co_await Hostile::request(
        c, what,
        Hostile::fingerprintSubfileArgs{out, Path::localFromWire("secret"), Marshal::Int64(4)});
  } else {
    r = "unknown attack";
  }
  log(what + ": " + r);
}

int serve() {
  Trace::setRunningAsServer(true);
  Os::createParivoDir();
  Lwt_unix::descr in = Lwt_unix::wrapFd(Channel::stdHandle(Channel::StdStream::In));
  Lwt_unix::descr out = Lwt_unix::wrapFd(Channel::stdHandle(Channel::StdStream::Out));
  Remote::connection c = Remote::makeConnection(true, in, out);
  const std::string& h = Remote::connectionHeader();
  Remote::chunks greeting;
  greeting.push_back({Bytearray::of_string(h), 0, h.size()});
  (void)Remote::dump(c, std::move(greeting));
  Util::setWarnPrinter([](const std::string& text) { std::cerr << text; });
  Lwt::thread<void> a = attack(c, env("HOSTILE_ATTACK"));
  try {
    Lwt_unix::run(Remote::receive(c));
  } catch (const Util::Fatal& e) {
    log("connection ended: " + e.message());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  int code = 0;
  Lwt_unix::runOnLogicStack([&] {
    Startup::initAll();
    code = serve();
  });
  return code;
}
