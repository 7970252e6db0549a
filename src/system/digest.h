// MD5 (RFC 1321), the digest behind fingerprints and names; one place for
// every module that needs it.
#pragma once

#include <string>
#include <string_view>

#include "system/channel.h"

namespace Digest {

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const void* p, std::size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The 16-byte digest; the context cannot be updated afterwards.
  std::string finish();

 private:
  void* ctx_;
  bool done_ = false;
};

// Digest of a text, 16 bytes.
std::string string(std::string_view s);
// Digest of what remains in a channel, 16 bytes.
std::string channel(Channel::In& in);
// The digest in lower-case hexadecimal.
std::string toHex(std::string_view digest);

}  // namespace Digest
