// SHA-256 through OpenSSL's libcrypto (Linux).
#include <openssl/evp.h>

#include <new>

#include "anchor/anchor_format.h"

namespace machprint::anchor {

std::array<std::uint8_t, 32> Sha256(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != digest.size()) {
    throw std::bad_alloc();  // the only way a one-shot SHA-256 fails
  }
  return digest;
}

}  // namespace machprint::anchor
