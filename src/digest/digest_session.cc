#include "digest/digest_session.h"

#include <algorithm>
#include <memory>
#include <new>

#include "base/secure_wipe.h"

namespace machprint {

void DigestSession::Open() {
  if (!OcbSetup(holder_) || holder_.state == nullptr) throw std::bad_alloc();
}

Digest16 DigestSession::Tag(const std::uint8_t* nonce, const std::uint8_t* data, std::size_t length) {
  const std::size_t size = std::max<std::size_t>(length, 1);
  std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[size]());
  Digest16 tag{};
  OcbEncrypt(nonce, data, *holder_.state, static_cast<std::uint32_t>(length), scratch.get(), tag.data());
  SecureWipe(scratch.get(), size);
  return tag;
}

void DigestSession::Release() noexcept {
  if (holder_.context != nullptr) OcbReleaseContext(holder_);
  if (holder_.state != nullptr) {
    SecureWipe(holder_.state, sizeof(OcbState));
    OcbReleaseState(holder_);
  }
}

}  // namespace machprint
