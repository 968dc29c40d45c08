// The event log's bank digests (SHA-1, SHA-256, SHA-384) through Windows
// CNG (bcrypt.dll).
#include <windows.h>
//
#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <new>

#include "anchor/event_log.h"

namespace machprint::anchor {

// Hashes the data through one CNG hash object and returns the raw digest of 20, 32 or 48 bytes. An
// algorithm other than these three gives an empty vector, while a CNG failure throws, so an empty
// result only means the algorithm is not supported.
std::vector<std::uint8_t> BankDigest(std::uint16_t algorithm, const std::uint8_t* data, std::size_t size) {
  LPCWSTR name = algorithm == kAlgSha1     ? BCRYPT_SHA1_ALGORITHM
                 : algorithm == kAlgSha256 ? BCRYPT_SHA256_ALGORITHM
                 : algorithm == kAlgSha384 ? BCRYPT_SHA384_ALGORITHM
                                           : nullptr;
  if (name == nullptr) return {};
  std::vector<std::uint8_t> digest(algorithm == kAlgSha1 ? 20 : algorithm == kAlgSha256 ? 32 : 48);
  BCRYPT_ALG_HANDLE provider = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&provider, name, nullptr, 0);
  if (status < 0) throw std::bad_alloc();  // CNG fails these digests only when out of memory
  BCRYPT_HASH_HANDLE hash = nullptr;
  status = BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0);
  if (status >= 0) {
    std::size_t done = 0;
    while (status >= 0 && done < size) {
      // BCryptHashData takes a 32-bit length, so a larger buffer goes in pieces of at most
      // 4294967295 bytes. With size 0 the loop is skipped and the digest is that of empty input.
      const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size - done, std::numeric_limits<ULONG>::max()));
      status = BCryptHashData(hash, const_cast<PUCHAR>(data + done), chunk, 0);
      done += chunk;
    }
    if (status >= 0) status = BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(provider, 0);
  // Checked only after both handles are closed, so that the throw leaks neither.
  if (status < 0) throw std::bad_alloc();
  return digest;
}

}  // namespace machprint::anchor
