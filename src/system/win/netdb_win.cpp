/*
 * Turns a host and port into a list of numeric stream addresses, IPv4 and IPv6, in the order the
 * resolver gives them. Winsock is started on first use, before the resolver is called. Failures to
 * start or to resolve are thrown as I/O errors, and a missing host is refused unless the address
 * is for listening.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

#include "system/failure.h"
#include "system/netdb.h"

namespace System {

namespace {

// The lookup may come before the event loop has started Winsock; the
// count WSAStartup keeps makes a second start harmless.
void ensureWinsock() {
  // Runs once per process; a failed start is remembered and thrown again on later calls, not
  // retried.
  static const bool started = [] {
    WSADATA wsa;
    return ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  if (!started) throw Failure::IoError("lookupStreamAddresses: Winsock could not be started");
}

}  // namespace

std::vector<StreamAddress> lookupStreamAddresses(const std::string& host, const std::string& port,
                                                 bool passive) {
  if (host.empty() && !passive) throw Failure::InvalidArgument("lookupStreamAddresses: no host");
  ensureWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // A null host together with AI_PASSIVE yields the wildcard addresses to listen on.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) throw Failure::IoError(std::string(::gai_strerrorA(rc)));
  // Frees the list even if building the result throws.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  std::vector<StreamAddress> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    StreamAddress s;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      s.port = ntohs(in->sin_port);
    } else if (a->ai_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
      s.inet6 = true;
      s.port = ntohs(in->sin6_port);
    } else {
      continue;
    }
    s.addr = text;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace System
