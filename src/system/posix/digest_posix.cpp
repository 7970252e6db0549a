// MD5 from libcrypto.
#include <openssl/evp.h>

#include <stdexcept>

#include "system/digest.h"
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

}  // namespace Digest
