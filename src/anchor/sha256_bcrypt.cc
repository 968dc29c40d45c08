// SHA-256 through Windows CNG (bcrypt.dll).
#include <windows.h>
//
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <new>

#include "anchor/anchor_format.h"

namespace machprint::anchor {

std::array<std::uint8_t, 32> Sha256(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 32> digest{};
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (status < 0) throw std::bad_alloc();  // CNG fails SHA-256 only when out of memory
  BCRYPT_HASH_HANDLE hash = nullptr;
  status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  if (status >= 0) {
    std::size_t done = 0;
    while (status >= 0 && done < size) {
      const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size - done, std::numeric_limits<ULONG>::max()));
      status = BCryptHashData(hash, const_cast<PUCHAR>(data + done), chunk, 0);
      done += chunk;
    }
    if (status >= 0) status = BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (status < 0) throw std::bad_alloc();
  return digest;
}

}  // namespace machprint::anchor
