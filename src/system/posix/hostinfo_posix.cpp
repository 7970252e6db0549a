#include "system/hostinfo.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "system/failure.h"

namespace System {

// The reentrant lookups want a buffer of a size they only hint at; each
// grows it while they report ERANGE.

std::optional<std::string> userNameOfId(std::int64_t uid) {
  std::optional<std::string> out;
  std::vector<char> buf(1024);
  for (;;) {
    struct passwd rec, *res = nullptr;
    int err = ::getpwuid_r(static_cast<uid_t>(uid), &rec, buf.data(), buf.size(), &res);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err == 0 && res) out = res->pw_name;
    return out;
  }
}

std::optional<std::string> groupNameOfId(std::int64_t gid) {
  std::optional<std::string> out;
  std::vector<char> buf(1024);
  for (;;) {
    struct group rec, *res = nullptr;
    int err = ::getgrgid_r(static_cast<gid_t>(gid), &rec, buf.data(), buf.size(), &res);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err == 0 && res) out = res->gr_name;
    return out;
  }
}

std::optional<std::int64_t> userIdOfName(const std::string& name) {
  std::optional<std::int64_t> out;
  // A name cut at a NUL byte would be another account.
  if (name.find('\0') != std::string::npos) return out;
  std::vector<char> buf(1024);
  for (;;) {
    struct passwd rec, *res = nullptr;
    int err = ::getpwnam_r(name.c_str(), &rec, buf.data(), buf.size(), &res);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err == 0 && res) out = res->pw_uid;
    return out;
  }
}

std::optional<std::int64_t> groupIdOfName(const std::string& name) {
  std::optional<std::int64_t> out;
  // A name cut at a NUL byte would be another account.
  if (name.find('\0') != std::string::npos) return out;
  std::vector<char> buf(1024);
  for (;;) {
    struct group rec, *res = nullptr;
    int err = ::getgrnam_r(name.c_str(), &rec, buf.data(), buf.size(), &res);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err == 0 && res) out = res->gr_gid;
    return out;
  }
}

int currentUmask() {
  mode_t old = ::umask(0);
  ::umask(old);
  return static_cast<int>(old);
}

std::int64_t processId() {
  return static_cast<std::int64_t>(::getpid());
}

bool processExists(std::int64_t pid) {
  if (pid <= 0 || pid != static_cast<std::int64_t>(static_cast<pid_t>(pid))) return false;
  // Signal 0 only checks: EPERM means a process of another user has it.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

std::string hostName() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) Failure::raiseLastError("gethostname", "");
  buf[sizeof buf - 1] = '\0';
  return buf;
}

}  // namespace System
