#include "digest/aes_block.h"
#include "digest/aes_context.h"

namespace machprint {
namespace {

// Round counts a keyed context can hold. Block encryption reads round keys
// 0..Nr, which must stay inside the 64-word field.
bool ValidRoundCount(std::int32_t rounds) noexcept { return rounds == 10 || rounds == 12 || rounds == 14; }

// A path AesSetKey can have stored on this processor.
bool ValidPath(std::uint32_t path) noexcept {
  return path >= static_cast<std::uint32_t>(AesPath::Sliced) && path <= static_cast<std::uint32_t>(AesPath::ArmCe) &&
         AesPathOffered(static_cast<AesPath>(path));
}

}  // namespace

AesStatus AesEncryptEcb(const std::uint8_t* source, std::uint8_t* destination, std::int32_t length,
                        const void* context) {
  // Every check comes before the first write: a failed call leaves the
  // destination as it was.
  if (context == nullptr) return AesStatus::NullArgument;
  const AesContext* ctx = AesContextAt(context);
  if (ctx->identifier != kAesContextIdentifier || !ValidPath(ctx->blockPath)) return AesStatus::WrongContext;
  if (source == nullptr || destination == nullptr) return AesStatus::NullArgument;
  if (length <= 0 || ctx->blockWords != 4 || !ValidRoundCount(ctx->rounds)) {
    return AesStatus::BadLength;
  }
  if (length % 16 != 0) return AesStatus::PartialBlock;

  // The blocks go to the block encryption of the context's path directly
  // rather than through the reference stored in the context: the context
  // lives in caller memory, and a damaged buffer must not be able to
  // redirect execution (a path it names is one this processor offers, or
  // the context is refused above). Every path takes any alignment, encrypts
  // several blocks side by side and gives the same blocks as
  // one-at-a-time encryption.
  AesEncryptBlocks(static_cast<AesPath>(ctx->blockPath), source, destination, static_cast<std::size_t>(length / 16),
                   ctx->rounds, reinterpret_cast<const std::uint8_t*>(ctx->encryptionRoundKeys));
  return AesStatus::Ok;
}

}  // namespace machprint
