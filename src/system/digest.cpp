#include "system/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "system/failure.h"

namespace Digest {

Md5::Md5() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c || EVP_DigestInit_ex(c, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    throw std::runtime_error("MD5 is not available from libcrypto");
  }
  ctx_ = c;
}

Md5::~Md5() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Md5::update(const void* p, std::size_t n) {
  PV_ASSERT(!done_);
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p, n);
}

std::string Md5::finish() {
  PV_ASSERT(!done_);
  done_ = true;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string string(std::string_view s) {
  Md5 m;
  m.update(s);
  return m.finish();
}

std::string channel(Channel::In& in) {
  Md5 m;
  char buf[65536];
  for (;;) {
    std::size_t n = in.input(buf, sizeof buf);
    if (n == 0) break;
    m.update(buf, n);
  }
  return m.finish();
}

std::string toHex(std::string_view d) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char c : d) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace Digest
