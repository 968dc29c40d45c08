#include <cstring>

#include "digest/aes_context.h"
#include "digest/ocb.h"
#include "digest/ocb_blocks.h"

namespace machprint {
namespace {

// Message blocks handed to the cipher in one call. The offsets are known
// before any of these blocks is encrypted, so a whole batch goes through
// AesEncryptEcb at once and the cipher works on several blocks side by side.
// The batch buffers are fixed-size locals (about 1 KiB).
constexpr std::uint32_t kBatchBlocks = 32;

// E over `blocks` consecutive blocks, in place: AesEncryptEcb on the state's
// AES context. The context was keyed by whoever made the state, so the
// status carries nothing to act on here.
void Encrypt(const OcbState& state, std::uint8_t* blocks, std::uint32_t count) {
  static_cast<void>(AesEncryptEcb(blocks, blocks, static_cast<std::int32_t>(16 * count),
                                  state.cipher));
}

// Nonce and tag lengths come from a caller-visible struct; a block holds at
// most 16 bytes, whatever the field says.
std::uint32_t AtMostBlock(std::uint32_t n) noexcept { return n < 16 ? n : 16; }

}  // namespace

int OcbEncrypt(const std::uint8_t* nonce, const std::uint8_t* message, const OcbState& state,
               std::uint32_t length, std::uint8_t* ciphertext, std::uint8_t* tag) {
  // N: the nonce left-aligned in a zero block. L = E(N) is the first offset.
  std::uint8_t block[16] = {};
  const std::uint32_t nonceBytes = AtMostBlock(state.nonceLength);
  if (nonceBytes != 0) std::memcpy(block, nonce, nonceBytes);
  Encrypt(state, block, 1);
  OcbBlock delta = LoadOcbBlock(block);

  // Every block but the last: C_i = E(M_i ^ delta_i) ^ delta_i with
  // delta_i = 2^i * L. The last block (1 to 16 bytes, or 0 for an empty
  // message) always takes the final-block path, whose cipher input
  // len(M_m) ^ 2^m * L joins the last batch.
  const std::uint32_t fullBlocks = length > 16 ? ((length - 17) >> 4) + 1 : 0;
  const std::uint32_t offset = 16 * fullBlocks;
  const std::uint32_t remaining = length - offset;  // 0..16
  OcbBlock sum;
  std::uint8_t batch[kBatchBlocks + 1][16];
  OcbBlock offsets[kBatchBlocks];
  std::uint8_t y[16];
  std::uint32_t done = 0;
  for (;;) {
    const std::uint32_t count =
        fullBlocks - done < kBatchBlocks ? fullBlocks - done : kBatchBlocks;
    for (std::uint32_t i = 0; i < count; ++i) {
      delta = Double(delta);
      offsets[i] = delta;
      // The checksum takes M before its ciphertext is written, so the
      // ciphertext may be written over the message.
      const OcbBlock m = LoadOcbBlock(message + 16 * (done + i));
      sum = sum ^ m;
      StoreOcbBlock(batch[i], m ^ delta);
    }
    const bool last = done + count == fullBlocks;
    if (last) {
      // delta = 2^m * L, m = max(1, ceil(length / 16)); the bit length of
      // the last block (0..128) goes into the last byte.
      delta = Double(delta);
      OcbBlock lengthBlock;
      lengthBlock.lo = 8 * remaining;
      StoreOcbBlock(batch[count], lengthBlock ^ delta);
    }
    Encrypt(state, batch[0], count + (last ? 1 : 0));
    for (std::uint32_t i = 0; i < count; ++i) {
      StoreOcbBlock(ciphertext + 16 * (done + i), LoadOcbBlock(batch[i]) ^ offsets[i]);
    }
    done += count;
    if (last) {
      std::memcpy(y, batch[count], 16);
      break;
    }
  }

  // Pad = M_m followed by bytes r..15 of Y; the checksum takes Pad, and the
  // last ciphertext bytes are M_m ^ Y truncated to r bytes.
  std::uint8_t pad[16];
  std::memcpy(pad, y, 16);
  if (remaining != 0) std::memcpy(pad, message + offset, remaining);
  sum = sum ^ LoadOcbBlock(pad);
  for (std::uint32_t i = 0; i < remaining; ++i) {
    ciphertext[offset + i] = static_cast<std::uint8_t>(pad[i] ^ y[i]);
  }

  // Tag = E(Sum ^ 3 * 2^m * L), then the header block in place of OCB's
  // header processing (zero: no associated data).
  StoreOcbBlock(block, sum ^ delta ^ Double(delta));
  Encrypt(state, block, 1);
  XorBlock(block, state.headerBlock, block);

  const std::uint32_t tagBytes = AtMostBlock(state.tagLength);
  if (tagBytes != 0) std::memcpy(tag, block, tagBytes);
  return 1;
}

}  // namespace machprint
