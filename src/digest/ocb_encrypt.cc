#include <cstring>

#include "digest/aes_context.h"
#include "digest/ocb.h"
#include "digest/ocb_blocks.h"

namespace machprint {
namespace {

// Message blocks handed to the cipher in one call. The offsets are known
// before any block is encrypted, so a whole batch goes through AesEncryptEcb
// at once and the cipher works on several blocks side by side. A batch is
// staged in the ciphertext buffer itself and its offsets are kept in a local
// array (4 KiB): a record takes at most three batches, and every cipher call
// pays its own key preparation.
constexpr std::uint32_t kBatchBlocks = 256;

// E over `blocks` consecutive blocks, in place: AesEncryptEcb on the state's
// AES context. The context was keyed by whoever made the state, so the
// status carries nothing to act on here.
void Encrypt(const OcbState& state, std::uint8_t* blocks, std::uint32_t count) {
  static_cast<void>(AesEncryptEcb(blocks, blocks, static_cast<std::int32_t>(16 * count), state.cipher));
}

// Nonce and tag lengths come from a caller-visible struct; a block holds at
// most 16 bytes, whatever the field says.
std::uint32_t AtMostBlock(std::uint32_t n) noexcept { return n < 16 ? n : 16; }

}  // namespace

void OcbEncrypt(const std::uint8_t* nonce, const std::uint8_t* message, const OcbState& state, std::uint32_t length,
                std::uint8_t* ciphertext, std::uint8_t* tag) {
  // N: the nonce left-aligned in a zero block. L = E(N) is the first offset.
  std::uint8_t block[16] = {};
  const std::uint32_t nonceBytes = AtMostBlock(state.nonceLength);
  if (nonceBytes != 0) std::memcpy(block, nonce, nonceBytes);
  Encrypt(state, block, 1);
  OcbBlock delta = LoadOcbBlock(block);

  // Every block but the last: C_i = E(M_i ^ delta_i) ^ delta_i with
  // delta_i = 2^i * L, batch by batch: M_i ^ delta_i is written where C_i
  // goes, the batch is encrypted there in one call, and the batch's offsets
  // are XORed in once more. Offsets are doubled as numbers (OcbBlock) and
  // XORed as bytes (OcbBytes). The last block (1 to 16 bytes, or 0 for an
  // empty message) always takes the final-block path.
  const std::uint32_t fullBlocks = length > 16 ? ((length - 17) >> 4) + 1 : 0;
  OcbBytes sum{};
  OcbBytes offsets[kBatchBlocks];
  for (std::uint32_t done = 0; done < fullBlocks;) {
    const std::uint32_t count = fullBlocks - done < kBatchBlocks ? fullBlocks - done : kBatchBlocks;
    const std::uint8_t* in = message + 16 * done;
    std::uint8_t* out = ciphertext + 16 * done;
    for (std::uint32_t i = 0; i < count; ++i) {
      delta = Double(delta);
      offsets[i] = ToBytes(delta);
      // The checksum takes M before anything is written, so the ciphertext
      // may be the message buffer itself.
      const OcbBytes m = LoadOcbBytes(in + 16 * i);
      sum = sum ^ m;
      StoreOcbBytes(out + 16 * i, m ^ offsets[i]);
    }
    Encrypt(state, out, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      StoreOcbBytes(out + 16 * i, LoadOcbBytes(out + 16 * i) ^ offsets[i]);
    }
    done += count;
  }
  const std::uint32_t offset = 16 * fullBlocks;
  const std::uint32_t remaining = length - offset;  // 0..16

  // Final block: delta = 2^m * L, m = max(1, ceil(length / 16)).
  // Y = E(len(M_m) ^ delta), with the bit length in the last byte (0..128).
  delta = Double(delta);
  OcbBlock lengthBlock;
  lengthBlock.lo = 8 * remaining;
  std::uint8_t y[16];
  StoreOcbBlock(y, lengthBlock ^ delta);
  Encrypt(state, y, 1);

  // Pad = M_m followed by bytes r..15 of Y; the checksum takes Pad, and the
  // last ciphertext bytes are M_m ^ Y truncated to r bytes.
  std::uint8_t pad[16];
  std::memcpy(pad, y, 16);
  if (remaining != 0) std::memcpy(pad, message + offset, remaining);
  sum = sum ^ LoadOcbBytes(pad);
  for (std::uint32_t i = 0; i < remaining; ++i) {
    ciphertext[offset + i] = static_cast<std::uint8_t>(pad[i] ^ y[i]);
  }

  // Tag = E(Sum ^ 3 * 2^m * L), then the header block in place of OCB's
  // header processing (zero: no associated data).
  StoreOcbBlock(block, ToNumber(sum) ^ delta ^ Double(delta));
  Encrypt(state, block, 1);
  XorBlock(block, state.headerBlock, block);

  const std::uint32_t tagBytes = AtMostBlock(state.tagLength);
  if (tagBytes != 0) std::memcpy(tag, block, tagBytes);
}

}  // namespace machprint
