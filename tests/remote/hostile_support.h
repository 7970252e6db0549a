// What a hostile peer sends: requests of any name with arguments of its
// choosing, written by hand as a peer of another build would, and the
// argument records of the commands it abuses, laid out as their owners lay
// them out (the owners keep theirs private).
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "bytearray.h"
#include "files.h"
#include "fspath.h"
#include "lwt/lwt.h"
#include "os.h"
#include "osx.h"
#include "path.h"
#include "pbase/util.h"
#include "props.h"
#include "remote.h"

namespace Hostile {

// The request N with the argument a on c; "answered" or the failure's text.
template <typename A>
Lwt::thread<std::string> request(Remote::connection c, std::string name, A a) {
  int id = Remote::newMsgId();
  Remote::chunks m;
  m.push_back(Remote::encodeInt(id));
  Remote::rspUnit().write(Remote::Request{name}, m);
  std::string tag = name + "-args";
  Remote::chunks arg;
  std::size_t n = Remote::defaultMarshalingFunctions<A>::marshal(a, arg);
  m.push_back(Remote::encodeInt(static_cast<int>(tag.size() + n)));
  m.push_back({Bytearray::of_string(tag), 0, tag.size()});
  for (auto& ch : arg) m.push_back(std::move(ch));
  Lwt::thread<Bytearray::t> reply = Remote::detail::waitForReply(c, id);
  std::string outcome;
  try {
    co_await Remote::dump(c, std::move(m));
    co_await reply;
    outcome = "answered";
  } catch (const Util::Transient& e) {
    outcome = "Transient: " + e.message();
  } catch (const Util::Fatal& e) {
    outcome = "Fatal: " + e.message();
  }
  co_return outcome;
}

// The file-transfer commands' argument ("transferFile",
// "finishExternalTransfer").
struct transferFileArgs {
  Fspath::t fspathFrom;
  Path::local pathFrom;
  Fspath::t fspathTo;
  Path::local pathTo;
  Path::local realPathTo;
  Files::copyMode update;
  Props::t desc;
  Os::fullfingerprint fp;
  Osx::ressStamp ress;
  int id = 0;
  static constexpr auto marshalFields() {
    return std::tuple{&transferFileArgs::fspathFrom, &transferFileArgs::pathFrom,
                      &transferFileArgs::fspathTo,   &transferFileArgs::pathTo,
                      &transferFileArgs::realPathTo, &transferFileArgs::update,
                      &transferFileArgs::desc,       &transferFileArgs::fp,
                      &transferFileArgs::ress,       &transferFileArgs::id};
  }
};

struct fingerprintSubfileArgs {
  Fspath::t fspath;
  Path::local path;
  Marshal::Int64 length;
  static constexpr auto marshalFields() {
    return std::tuple{&fingerprintSubfileArgs::fspath, &fingerprintSubfileArgs::path,
                      &fingerprintSubfileArgs::length};
  }
};

struct saveTempArgs {
  Fspath::t workingDir;
  Path::local tempPath;
  Path::local finalPath;
  std::string reason;
  static constexpr auto marshalFields() {
    return std::tuple{&saveTempArgs::workingDir, &saveTempArgs::tempPath,
                      &saveTempArgs::finalPath, &saveTempArgs::reason};
  }
};

using canonizeArgs = std::pair<std::optional<std::string>, bool>;

}  // namespace Hostile
