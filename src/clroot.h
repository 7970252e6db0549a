// Root strings as the user writes them: a local path, or a replica reached
// through a remote shell ("ssh://", "rsh://") or a TCP socket ("socket://"),
// with an optional user, a host, an optional port and a path. A parsed root
// prints back as a root string that parses to the same root, so profiles
// written from parsed roots read back unchanged.
//
// The parts of a remote-shell root end up in the argument vector of a
// program the client starts, so the parser refuses what could turn into an
// option of that program: a host or user beginning with '-', and a port that
// is not a number.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "pbase/prefs.h"

namespace Clroot {

struct ConnectLocal {
  std::optional<std::string> path;  // none: the current directory
  bool operator==(const ConnectLocal&) const = default;
};
struct ConnectByShell {
  std::string shell;  // "rsh", or "ssh" followed by `sshversion`
  std::string host;
  std::optional<std::string> user;
  std::optional<std::string> port;
  std::optional<std::string> path;
  bool operator==(const ConnectByShell&) const = default;
};
struct ConnectBySocket {
  std::string host;
  std::string port;
  std::optional<std::string> path;
  bool operator==(const ConnectBySocket&) const = default;
};
using clroot = std::variant<ConnectLocal, ConnectByShell, ConnectBySocket>;

// Three kinds of failure: Failure::InvalidArgument for a protocol word that
// is not accepted, Util::Fatal for a string that is not well formed, and
// Prefs::IllegalValue "<root>: <reason>" for a missing or forbidden part.
clroot parseRoot(const std::string& r);

std::string clroot2string(const clroot& r);

// The hidden version suffix of the ssh program ("", "1" or "2").
const Prefs::pref<std::string>& sshversion();

void init();

}  // namespace Clroot
