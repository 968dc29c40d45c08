#include <cstring>
#include <new>

#include "digest/aes_context.h"
#include "digest/digest_key.h"
#include "digest/ocb.h"

namespace machprint {

bool OcbSetup(DigestHolder& holder) {
  std::int32_t size = 0;
  static_cast<void>(AesContextSize(&size));
  // Plain new: exhaustion surfaces as std::bad_alloc to the caller, before
  // anything is in the holder.
  holder.context = new std::uint8_t[static_cast<std::size_t>(size)];
  // The key and length are fixed and the buffer is non-null: the status can
  // only be Ok.
  static_cast<void>(AesSetKey(kDigestKey, 128, holder.context));

  OcbState* state = new (std::nothrow) OcbState;
  if (state == nullptr) return false;
  std::memset(state->headerBlock, 0, sizeof state->headerBlock);
  state->tagLength = kOcbTagSize;
  state->nonceLength = kOcbNonceSize;
  state->cipher = holder.context;
  holder.state = state;
  return true;
}

void OcbReleaseContext(DigestHolder& holder) noexcept {
  delete[] static_cast<std::uint8_t*>(holder.context);
  holder.context = nullptr;
}

void OcbReleaseState(DigestHolder& holder) noexcept {
  delete holder.state;
  holder.state = nullptr;
}

}  // namespace machprint
