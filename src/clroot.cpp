#include "clroot.h"

#include <cstddef>
#include <string_view>

#include "pbase/util.h"
#include "system/failure.h"

namespace Clroot {
namespace {

Prefs::pref<std::string>& sshversionCell() {
  static Prefs::pref<std::string> p;
  return p;
}

bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Letters, digits, '-', '_' and '.': the characters of a user or a host.
bool isNameChar(char c) {
  return isLetter(c) || isDigit(c) || c == '-' || c == '_' || c == '.';
}

// The letters at the start of s.
std::size_t letters(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isLetter(s[i])) i++;
  return i;
}

std::size_t nameChars(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) i++;
  return i;
}

bool isProtocolWord(std::string_view w) {
  return w == "file" || w == "rsh" || w == "socket" || w == "ssh";
}

struct Parts {
  std::string protocol;
  std::optional<std::string> user, host, port, path;
};

Parts split(const std::string& r) {
  Parts p;
  std::string_view s(r);
  std::string_view rest;
  std::size_t n = letters(s);
  if (n > 0 && s.substr(n, 3) == "://") {
    std::string word(s.substr(0, n));
    if (word == "parivo")
      throw Failure::InvalidArgument(
          "protocol parivo has been deprecated, use file, ssh, rsh, or socket instead");
    if (!isProtocolWord(word)) throw Failure::InvalidArgument("unrecognized protocol " + word);
    p.protocol = word;
    rest = s.substr(n + 3);
  } else if (s.substr(0, 2) == "//") {
    p.protocol = "file";
    rest = s.substr(2);
  } else {
    if (n > 0 && s.size() > n && s[n] == ':' && isProtocolWord(s.substr(0, n))) {
      std::string prefix(s.substr(0, n + 1));
      throw Util::Fatal("ill-formed root specification " + r + " (" + prefix +
                        " must be followed by //)");
    }
    // Anything else is a local path, drive letters ("c:/data") included.
    p.protocol = "file";
    p.path = r;
    return p;
  }
  std::size_t u = nameChars(rest);
  if (u > 0 && rest.size() > u && rest[u] == '@') {
    p.user = std::string(rest.substr(0, u));
    rest.remove_prefix(u + 1);
  }
  std::size_t h = nameChars(rest);
  if (h > 0) {
    p.host = std::string(rest.substr(0, h));
    rest.remove_prefix(h);
  }
  if (!rest.empty() && rest[0] == ':') {
    std::size_t end = rest.find('/');
    if (end == std::string_view::npos) end = rest.size();
    p.port = std::string(rest.substr(1, end - 1));
    rest.remove_prefix(end);
  }
  if (rest.empty() || rest == "/") return p;
  if (rest[0] != '/') throw Util::Fatal("ill-formed root specification " + r);
  p.path = std::string(rest.substr(1));
  return p;
}

[[noreturn]] void illegal(const std::string& r, const std::string& reason) {
  throw Prefs::IllegalValue(r + ": " + reason);
}

bool isPortNumber(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  long v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// A remote shell gets the host, the user and the port as arguments of its
// own: whatever it could read as an option is refused here, before any
// program is started.
void checkShellParts(const std::string& r, const Parts& p) {
  if (p.host && Util::startswith(*p.host, "-"))
    illegal(r, "ill-formed (host may not begin with '-')");
  if (p.user && Util::startswith(*p.user, "-"))
    illegal(r, "ill-formed (user may not begin with '-')");
  if (p.port && !isPortNumber(*p.port)) illegal(r, "ill-formed (port must be a number)");
}

}  // namespace

clroot parseRoot(const std::string& r) {
  Parts p = split(r);
  if (p.protocol == "file") {
    if (!p.host) {
      if (p.user || p.port) illegal(r, "missing host");
      return ConnectLocal{p.path};
    }
    if (p.port) illegal(r, "ill-formed (cannot use a port number with file)");
    return ConnectLocal{"//" + *p.host + "/" + p.path.value_or("")};
  }
  if (p.protocol == "rsh") {
    if (!p.host) illegal(r, "missing host");
    if (p.port) illegal(r, "ill-formed (cannot use a port number with rsh)");
    checkShellParts(r, p);
    return ConnectByShell{"rsh", *p.host, p.user, std::nullopt, p.path};
  }
  if (p.protocol == "socket") {
    if (p.user && p.host) illegal(r, "ill-formed (cannot use a user with socket)");
    if (!p.host && (p.user || p.port)) illegal(r, "missing host");
    if (!p.port) illegal(r, "ill-formed (must give a port number with socket)");
    // The resolver would take any other text modulo 65536, or as a service
    // name, and the connection would reach another port than the one shown.
    if (!isPortNumber(*p.port)) illegal(r, "ill-formed (port must be a number from 1 to 65535)");
    return ConnectBySocket{*p.host, *p.port, p.path};
  }
  // ssh
  if (!p.host) illegal(r, "missing host");
  checkShellParts(r, p);
  return ConnectByShell{"ssh" + Prefs::read(sshversion()), *p.host, p.user, p.port, p.path};
}

namespace {

// A local path that would read back as something else: one that starts
// like a root with a protocol word ("ssh:x", "file:y") or like any
// "letters://" root.
bool needsFilePrefix(const std::string& s) {
  std::string_view v(s);
  std::size_t n = letters(v);
  if (n == 0 || v.size() <= n || v[n] != ':') return false;
  return isProtocolWord(v.substr(0, n)) || v.substr(n, 3) == "://";
}

}  // namespace

std::string clroot2string(const clroot& r) {
  if (const auto* l = std::get_if<ConnectLocal>(&r)) {
    if (!l->path) return ".";
    if (needsFilePrefix(*l->path)) return "file:///" + *l->path;
    return *l->path;
  }
  if (const auto* s = std::get_if<ConnectByShell>(&r)) {
    // The parser adds `sshversion` to "ssh" by itself: "ssh2://" would not
    // read back.
    std::string protocol = s->shell == "rsh" ? "rsh" : "ssh";
    return protocol + "://" + (s->user ? *s->user + "@" : "") + s->host +
           (s->port ? ":" + *s->port : "") + "/" + s->path.value_or("");
  }
  const auto& k = std::get<ConnectBySocket>(r);
  return "socket://" + k.host + ":" + k.port + "/" + k.path.value_or("");
}

const Prefs::pref<std::string>& sshversion() {
  return sshversionCell();
}

void init() {
  if (sshversionCell()) return;
  sshversionCell() = Prefs::createString(
      {.name = "sshversion",
       .dflt = "",
       .doc = "*optional version suffix for ssh command [1 or 2]",
       .fulldoc = "This preference selects which version of ssh reaches the server: 1 or 2 "
                  "run the programs ssh1 or ssh2 instead of ssh. The default, empty, runs "
                  "whatever is installed as the ssh command."});
}

}  // namespace Clroot
