// Facts about the host and its accounts that no file operation gives: the
// user and group databases, the file-creation mask, the process id and the
// host name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace System {

// The databases of users and groups; none when there is no entry (hosts
// without such databases never have one).
std::optional<std::string> userNameOfId(std::int64_t uid);
std::optional<std::string> groupNameOfId(std::int64_t gid);
std::optional<std::int64_t> userIdOfName(const std::string& name);
std::optional<std::int64_t> groupIdOfName(const std::string& name);

// The process's file-creation mask, read without changing it for good.
int currentUmask();
std::int64_t processId();
// Whether a process of that id runs on this host: false only when the
// system says there is none; true when it cannot tell.
bool processExists(std::int64_t pid);
// The system's name for this host.
std::string hostName();

}  // namespace System
