// The one way the replica model reaches a local replica's files: the
// replica operations of the system interface applied to local root paths.
// Below a root this process canonized, a path is reached from the root
// through each directory in turn, never through a link that the user did
// not ask to follow.
// Each call goes to the Unicode or the byte-string implementation by the
// replica switch as it is at that moment; nothing is kept here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fspath.h"
#include "system/channel.h"
#include "system/dirat.h"
#include "system/system_types.h"

namespace Fs {

void symlink(const std::string& target, const Fspath::t& link);
std::string readlink(const Fspath::t& p);
void chown(const Fspath::t& p, std::int64_t uid, std::int64_t gid);
void chmod(const Fspath::t& p, int perm);
void utimes(const Fspath::t& p, double atime, double mtime);
void unlink(const Fspath::t& p);
void rmdir(const Fspath::t& p);
void mkdir(const Fspath::t& p, int perm);
void rename(const Fspath::t& from, const Fspath::t& to);
System::Stats stat(const Fspath::t& p);
System::Stats lstat(const Fspath::t& p);
// lstat, or nothing where the path is not there (see System::ReplicaOps).
std::optional<System::Stats> lstatIfExists(const Fspath::t& p);
System::DirHandle opendir(const Fspath::t& p);
Channel::OwnedFd openfile(const Fspath::t& p, const std::vector<System::OpenFlag>& flags, int perm);
// A file whose data is to be read, read-only: never blocks on opening, a
// link in the final place is refused unless the `follow` preference names
// it, and a Transient failure unless what was opened is a regular file.
Channel::OwnedFd openSource(const Fspath::t& p);
// A directory, a link in its place refused unless the `follow` preference
// names it.
System::DirAt openDir(const Fspath::t& p);

// The update walk goes down a tree holding each directory it lists, and
// asks about the entries relative to that handle: the system then looks up
// one name per entry instead of every directory from the root, and a
// directory swapped for a link while it is walked is met as a link, never
// followed out of the tree. Where the system reaches a held directory's
// entries by path all the same (Windows, whose stat of a path also differs
// from that of an entry), the walk goes by path as before.
bool walksHeldDirectories();
// The directory p, or the entry `name` of dir, opened as a directory to be
// held; a link in its place is followed only when follow is set (else the
// open fails).
System::DirAt openHeld(const Fspath::t& p, bool follow);
System::DirAt openHeldChild(const System::DirAt& dir, const std::string& name, bool follow);
// lstat of the entry, or nothing where no entry is.
std::optional<System::Stats> lstatIfExistsAt(const System::DirAt& dir, const std::string& name);
// The held directory itself, as it is now.
System::Stats statHeld(const System::DirAt& dir);
// Every entry of dir but "." and "..".
std::vector<std::string> namesAt(const System::DirAt& dir);

std::unique_ptr<Channel::In> open_in_gen(const std::vector<System::ChannelOpenFlag>& flags,
                                         int perm, const Fspath::t& p);
std::unique_ptr<Channel::Out> open_out_gen(const std::vector<System::ChannelOpenFlag>& flags,
                                           int perm, const Fspath::t& p);
// Read-only, without newline translation; opened as openSource opens.
std::unique_ptr<Channel::In> open_in_bin(const Fspath::t& p);
// Whether stat succeeds: false for a missing path or one below a file
// (no such file, not a directory); any other failure is raised, since "it
// is not there" would be a guess.
bool file_exists(const Fspath::t& p);
// MD5 of the file's data, 16 bytes; the file opened as openSource opens it.
std::string fingerprint(const Fspath::t& p);
// The same of the entry `name` of a held directory, opened without the walk
// from the root (a link opened only when follow is set); p names it in
// messages.
std::string fingerprintAt(const System::DirAt& dir, const std::string& name, bool follow,
                          const Fspath::t& p);
bool canSetTime(const Fspath::t& p);
bool hasInodeNumbers();
// The replica switch: true selects the Unicode implementation.
void setUnicodeEncoding(bool unicode);

void init();

}  // namespace Fs
