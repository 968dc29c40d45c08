#include <cstring>

#include "digest/aes_block.h"
#include "digest/aes_context.h"

namespace machprint {
namespace {

// Round counts a keyed context can hold. Block encryption reads round keys
// 0..Nr, which must stay inside the 64-word field.
bool ValidRoundCount(std::int32_t rounds) noexcept {
  return rounds == 10 || rounds == 12 || rounds == 14;
}

}  // namespace

AesStatus AesEncryptEcb(const std::uint8_t* source, std::uint8_t* destination,
                        std::int32_t length, const void* context) {
  // Every check comes before the first write: a failed call leaves the
  // destination as it was.
  if (context == nullptr) return AesStatus::NullArgument;
  const AesContext* ctx = AesContextAt(context);
  if (ctx->identifier != kAesContextIdentifier) return AesStatus::WrongContext;
  if (source == nullptr || destination == nullptr) return AesStatus::NullArgument;
  if (length <= 0 || ctx->blockWords != 4 || !ValidRoundCount(ctx->rounds)) {
    return AesStatus::BadLength;
  }
  if (length % 16 != 0) return AesStatus::PartialBlock;

  // The routine is called directly rather than through the reference stored
  // in the context: the context lives in caller memory, and a damaged buffer
  // must not be able to redirect execution.
  const std::int32_t rounds = ctx->rounds;
  const std::uint8_t* roundKeys = reinterpret_cast<const std::uint8_t*>(ctx->encryptionRoundKeys);
  const std::int32_t blocks = length / 16;
  const bool aligned =
      ((reinterpret_cast<std::uintptr_t>(source) | reinterpret_cast<std::uintptr_t>(destination)) &
       3u) == 0;
  for (std::int32_t i = 0; i < blocks; ++i) {
    const std::uint8_t* in = source + 16 * i;
    std::uint8_t* out = destination + 16 * i;
    if (aligned) {
      AesEncryptBlock(in, out, rounds, roundKeys);
    } else {
      alignas(16) std::uint8_t scratchIn[16];
      alignas(16) std::uint8_t scratchOut[16];
      std::memcpy(scratchIn, in, 16);
      AesEncryptBlock(scratchIn, scratchOut, rounds, roundKeys);
      std::memcpy(out, scratchOut, 16);
    }
  }
  return AesStatus::Ok;
}

}  // namespace machprint
