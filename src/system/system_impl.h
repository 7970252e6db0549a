// The replica dispatcher: replica paths go to the Unicode implementation
// (extended-length paths on Windows) or to the byte-string one, chosen by a
// process-wide flag read at every call. The program's own files never go
// through it; they use System::ops().
#pragma once

#include <utility>

#include "system/system.h"

namespace System_impl {

// Holds plain pointers and owns neither implementation: both must outlive the dispatcher. One
// object may serve as both arms, as in the POSIX dispatcher; the flag then changes nothing until a
// test replaces an arm.
class Dispatcher final : public System::ReplicaOps {
 public:
  Dispatcher(System::FullOps& unicodeImpl, System::FullOps& byteImpl)
      : unicode_(&unicodeImpl),
        bytes_(&byteImpl),
        ownUnicode_(&unicodeImpl),
        ownBytes_(&byteImpl) {}

  bool unicode() const { return flag_; }
  // Takes effect from the next call on; a call already past its selection finishes on the arm it
  // picked. The flag is a plain bool, so it must not be written while another thread may be
  // calling.
  void setUnicodeEncoding(bool b) { flag_ = b; }

  // For tests: both arms go to other implementations (a double that injects
  // faults) until called with nulls, which put the dispatcher's own back.
  void replaceForTesting(System::FullOps* unicodeImpl, System::FullOps* byteImpl) {
    // Each argument is judged by itself, and null means the own implementation, not the current
    // one: after (&x, nullptr) the Unicode arm is x and the byte arm is the original again, even
    // if an earlier call had replaced it.
    unicode_ = unicodeImpl ? unicodeImpl : ownUnicode_;
    bytes_ = byteImpl ? byteImpl : ownBytes_;
  }
  // The dispatcher's own implementations.
  System::FullOps& ownUnicode() const { return *ownUnicode_; }
  // Not affected by replaceForTesting, so a double can pass calls on to the implementation it
  // stands in for without coming back to itself.
  System::FullOps& ownBytes() const { return *ownBytes_; }

  // The selector: the same operation of whichever implementation the flag
  // names at the moment of the call, with the arguments unchanged.
  template <typename R, typename... P, typename... A>
  R select(R (System::FullOps::*op)(P...), A&&... args) {
    System::FullOps& impl = flag_ ? *unicode_ : *bytes_;
    // A call through a pointer to a virtual function lands in the override of the object picked, a
    // test double included. P and A are separate packs because parameter and argument types
    // differ: in open_in_gen the int parameter perm is passed as an lvalue, deduced as int&.
    return (impl.*op)(std::forward<A>(args)...);
  }
  // Needed because a member pointer taken from ReplicaOps has that class in its type, and template
  // deduction does not convert it to a FullOps one. The call on impl needs no cast, as FullOps
  // derives from ReplicaOps.
  template <typename R, typename... P, typename... A>
  R select(R (System::ReplicaOps::*op)(P...), A&&... args) {
    System::FullOps& impl = flag_ ? *unicode_ : *bytes_;
    return (impl.*op)(std::forward<A>(args)...);
  }

  // Each virtual operation of ReplicaOps is overridden, also those with a body there. One added to
  // the interface with a body but not here would still compile, yet run on the dispatcher itself
  // and skip the selected implementation.
  void symlink(const System::fspath& t, const System::fspath& l) override;
  System::fspath readlink(const System::fspath& p) override;
  void chown(const System::fspath& p, std::int64_t uid, std::int64_t gid) override;
  void chmod(const System::fspath& p, int perm) override;
  void utimes(const System::fspath& p, double atime, double mtime) override;
  void unlink(const System::fspath& p) override;
  void rmdir(const System::fspath& p) override;
  void mkdir(const System::fspath& p, int perm) override;
  void rename(const System::fspath& a, const System::fspath& b) override;
  System::Stats stat(const System::fspath& p) override;
  System::Stats lstat(const System::fspath& p) override;
  std::optional<System::Stats> lstatIfExists(const System::fspath& p) override;
  System::DirHandle opendir(const System::fspath& p) override;
  Channel::OwnedFd openfile(const System::fspath& p, const std::vector<System::OpenFlag>& flags,
                            int perm) override;
  std::unique_ptr<Channel::Out> open_out_gen(const std::vector<System::ChannelOpenFlag>& flags,
                                             int perm, const System::fspath& p) override;
  std::unique_ptr<Channel::In> open_in_bin(const System::fspath& p) override;
  bool file_exists(const System::fspath& p) override;
  std::string fingerprint(const System::fspath& p) override;
  bool canSetTime(const System::fspath& p) override;
  bool hasInodeNumbers() override;
  System::DirAt openDirAt(const System::DirAt* parent, const System::fspath& name,
                          bool follow) override;
  System::Stats lstatAt(const System::DirAt& dir, const std::string& name) override;
  std::optional<System::Stats> lstatIfExistsAt(const System::DirAt& dir,
                                               const std::string& name) override;
  std::vector<std::string> namesAt(const System::DirAt& dir) override;
  System::Stats statAboveAt(const System::DirAt& dir, std::size_t levels) override;
  void mkdirAt(const System::DirAt& dir, const std::string& name, int perm) override;
  void unlinkAt(const System::DirAt& dir, const std::string& name) override;
  void rmdirAt(const System::DirAt& dir, const std::string& name) override;
  void renameAt(const System::DirAt& dir, const std::string& name, const System::DirAt& toDir,
                const std::string& toName) override;
  void symlinkAt(const std::string& target, const System::DirAt& dir,
                 const std::string& name) override;
  Channel::OwnedFd openfileAt(const System::DirAt& dir, const std::string& name,
                              const std::vector<System::OpenFlag>& flags, int perm,
                              bool follow) override;
  std::optional<Channel::OwnedFd> openfileBeneath(const System::DirAt& dir, const std::string& rel,
                                                  const std::vector<System::OpenFlag>& flags,
                                                  int perm) override;
  void chmodAt(const System::DirAt& dir, const std::string& name, int perm) override;
  void utimesAt(const System::DirAt& dir, const std::string& name, double atime,
                double mtime) override;
  void chownAt(const System::DirAt& dir, const std::string& name, std::int64_t uid,
               std::int64_t gid) override;
  System::Stats fstat(Channel::OsFd fd) override;
  std::string fingerprintOf(Channel::OwnedFd fd, const System::fspath& p) override;

  // Replica operations outside ReplicaOps.
  System::fspath fspathConcat(const System::fspath& dir, const std::string& name);
  System::fspath fspathDirname(const System::fspath& p);
  std::unique_ptr<Channel::In> open_in_gen(const std::vector<System::ChannelOpenFlag>& flags,
                                           int perm, const System::fspath& p);
  void link(const System::fspath& existing, const System::fspath& newPath);
  System::fspath getcwd();
  void chdir(const System::fspath& p);

 private:
  // The arms in use. Never null: they start from references, and replaceForTesting falls back to
  // the own ones.
  System::FullOps* unicode_;
  System::FullOps* bytes_;
  // Set by the constructor and not changed afterwards; a null given to replaceForTesting restores
  // from these.
  System::FullOps* ownUnicode_;
  System::FullOps* ownBytes_;
  // The byte-string arm is used until setUnicodeEncoding(true) is called.
  bool flag_ = false;
};

// On POSIX the object is made at the first call and never destroyed, so it stays usable while
// static objects are torn down at exit.
Dispatcher& dispatcher();
inline void setUnicodeEncoding(bool b) {
  dispatcher().setUnicodeEncoding(b);
}

}  // namespace System_impl
