/*
 * Carries one cipher context and state from keying to release: Open must succeed before Tag, which
 * dereferences the state, while Release tests each slot by itself and so copes with a half-filled
 * holder.
 */
#include "digest/digest_session.h"

#include <algorithm>
#include <new>

#include "base/secure_buffer.h"

namespace machprint {

void DigestSession::Open() { OcbSetup(holder_); }

Digest16 DigestSession::Tag(const std::uint8_t* nonce, const std::uint8_t* data, std::size_t length) {
  SecureBuffer<std::uint8_t[]> scratch(std::max<std::size_t>(length, 1));
  Digest16 tag{};
  OcbEncrypt(nonce, data, *holder_.state, static_cast<std::uint32_t>(length), scratch.data(), tag.data());
  return tag;
}

void DigestSession::Release() noexcept {
  if (holder_.context != nullptr) OcbReleaseContext(holder_);
  if (holder_.state != nullptr) OcbReleaseState(holder_);
}

}  // namespace machprint
