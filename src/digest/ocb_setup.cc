#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "base/secure_buffer.h"
#include "digest/aes_context.h"
#include "digest/digest_key.h"
#include "digest/ocb.h"

namespace machprint {
namespace {

// The state lives in a SecureBuffer, so that freeing it wipes it. The
// holder points at the state itself, the buffer's first and only member:
// the two addresses are the same (a standard-layout object and its first
// member), and the block is exactly a state's size.
using StateBuffer = SecureBuffer<OcbState>;
static_assert(std::is_standard_layout_v<StateBuffer> && sizeof(StateBuffer) == sizeof(OcbState));

}  // namespace

void OcbSetup(DigestHolder& holder, AesPath path) {
  if (!AesPathOffered(path)) throw std::invalid_argument("the processor lacks this AES path");
  std::int32_t size = 0;
  static_cast<void>(AesContextSize(&size));
  // Plain new: exhaustion surfaces as std::bad_alloc to the caller, before
  // anything is in the holder.
  holder.context = new std::uint8_t[static_cast<std::size_t>(size)];
  // The key, its length and the path are good and the buffer is non-null:
  // the status can only be Ok.
  static_cast<void>(AesSetKey(kDigestKey, 128, holder.context, path));

  // The nothrow form, so that its failure is told apart from the context's
  // (the allocator tests fail each alone); both are std::bad_alloc here.
  StateBuffer* buffer = new (std::nothrow) StateBuffer;
  if (buffer == nullptr) throw std::bad_alloc();
  OcbState* state = &buffer->get();
  std::memset(state->headerBlock, 0, sizeof state->headerBlock);
  state->tagLength = kOcbTagSize;
  state->nonceLength = kOcbNonceSize;
  state->cipher = holder.context;
  holder.state = state;
}

void OcbReleaseContext(DigestHolder& holder) noexcept {
  delete[] static_cast<std::uint8_t*>(holder.context);
  holder.context = nullptr;
}

void OcbReleaseState(DigestHolder& holder) noexcept {
  delete reinterpret_cast<StateBuffer*>(holder.state);
  holder.state = nullptr;
}

}  // namespace machprint
