// MD5 from libcrypto.
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <stdexcept>
#include <vector>

#include "system/digest.h"
#include "system/failure.h"

namespace Digest {
namespace {

// A digest is made for every file checked, some for every name: libcrypto
// is asked for the MD5 method once, not at every start (naming it there
// has the library look it up again each time).
const EVP_MD* md5() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);  // kept as long as the process
    return m ? m : EVP_md5();
  }();
  return md;
#else
  return EVP_md5();
#endif
}

// The contexts of finished digests, kept for the next ones of the thread
// instead of a fresh allocation each.
constexpr std::size_t kSpareContexts = 4;
struct SpareContexts {
  SpareContexts() { v.reserve(kSpareContexts); }
  ~SpareContexts() {
    for (EVP_MD_CTX* c : v) EVP_MD_CTX_free(c);
  }
  std::vector<EVP_MD_CTX*> v;
};
SpareContexts& spareContexts() {
  thread_local SpareContexts s;
  return s;
}

}  // namespace

Md5::Md5() {
  auto& spares = spareContexts().v;
  EVP_MD_CTX* c = nullptr;
  if (!spares.empty()) {
    c = spares.back();
    spares.pop_back();
  } else {
    c = EVP_MD_CTX_new();
  }
  // A context starts afresh here, whatever it held before.
  if (!c || EVP_DigestInit_ex(c, md5(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    throw std::runtime_error("MD5 is not available from libcrypto");
  }
  ctx_ = c;
}

Md5::~Md5() {
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  auto& spares = spareContexts().v;
  if (spares.size() < kSpareContexts) {
    spares.push_back(c);  // within the reserved room: never allocates
    return;
  }
  EVP_MD_CTX_free(c);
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
