// The event log's bank digests (SHA-1, SHA-256, SHA-384) through OpenSSL's
// libcrypto (Linux).
#include <openssl/evp.h>

#include <new>

#include "anchor/event_log.h"

namespace machprint::anchor {

std::vector<std::uint8_t> BankDigest(std::uint16_t algorithm, const std::uint8_t* data, std::size_t size) {
  const EVP_MD* md = algorithm == kAlgSha1     ? EVP_sha1()
                     : algorithm == kAlgSha256 ? EVP_sha256()
                     : algorithm == kAlgSha384 ? EVP_sha384()
                                               : nullptr;
  if (md == nullptr) return {};
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, md, nullptr) != 1) {
    throw std::bad_alloc();  // the only way a one-shot digest fails
  }
  digest.resize(length);
  return digest;
}

}  // namespace machprint::anchor
