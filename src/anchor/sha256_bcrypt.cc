// SHA-256 through Windows CNG (bcrypt.dll), by the event log's bank digest,
// which holds the one CNG hashing loop.
#include <algorithm>
#include <new>

#include "anchor/anchor_format.h"
#include "anchor/event_log.h"

namespace machprint::anchor {

std::array<std::uint8_t, 32> Sha256(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> computed = BankDigest(kAlgSha256, data, size);
  std::array<std::uint8_t, 32> digest{};
  if (computed.size() != digest.size()) throw std::bad_alloc();
  std::copy(computed.begin(), computed.end(), digest.begin());
  return digest;
}

}  // namespace machprint::anchor
