#include <cstring>

#include "digest/aes_context.h"
#include "digest/ocb.h"
#include "digest/ocb_blocks.h"

namespace machprint {
namespace {

// E(block): one block through the state's AES context. The context was keyed
// by whoever made the state, so the status carries nothing to act on here.
void EncryptBlock(const OcbState& state, const std::uint8_t* in, std::uint8_t* out) {
  static_cast<void>(AesEncryptEcb(in, out, 16, state.cipher));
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
  std::uint8_t delta[16];
  EncryptBlock(state, block, delta);

  std::uint8_t sum[16] = {};
  std::uint32_t offset = 0;

  // Every block but the last: C = E(M ^ delta) ^ delta with delta = 2^i * L.
  // The last block (1 to 16 bytes, or 0 for an empty message) always takes
  // the final-block path below.
  if (length > 16) {
    const std::uint32_t fullBlocks = ((length - 17) >> 4) + 1;
    for (std::uint32_t i = 0; i < fullBlocks; ++i, offset += 16) {
      // M is kept in a local so the checksum uses the message even when the
      // ciphertext is written over it.
      std::uint8_t m[16];
      std::memcpy(m, message + offset, 16);
      DoubleBlock(delta, delta);
      XorBlock(m, delta, block);
      EncryptBlock(state, block, block);
      XorBlock(block, delta, ciphertext + offset);
      XorBlock(sum, m, sum);
    }
  }
  const std::uint32_t remaining = length - offset;  // 0..16

  // Final block: delta = 2^m * L, m = max(1, ceil(length / 16)).
  // Y = E(len(M_m) ^ delta), with the bit length in the last byte (0..128).
  DoubleBlock(delta, delta);
  std::uint8_t pad[16] = {};
  pad[15] = static_cast<std::uint8_t>(8 * remaining);
  XorBlock(pad, delta, pad);
  std::uint8_t y[16];
  EncryptBlock(state, pad, y);

  // Pad = M_m followed by bytes r..15 of Y; the checksum takes Pad, and the
  // last ciphertext bytes are M_m ^ Y truncated to r bytes.
  std::memcpy(pad, y, 16);
  if (remaining != 0) std::memcpy(pad, message + offset, remaining);
  XorBlock(sum, pad, sum);
  for (std::uint32_t i = 0; i < remaining; ++i) {
    ciphertext[offset + i] = static_cast<std::uint8_t>(pad[i] ^ y[i]);
  }

  // Tag = E(Sum ^ 3 * 2^m * L), then the header block in place of OCB's
  // header processing (zero: no associated data).
  std::uint8_t doubled[16];
  DoubleBlock(delta, doubled);
  XorBlock(delta, doubled, delta);
  XorBlock(sum, delta, block);
  EncryptBlock(state, block, block);
  XorBlock(block, state.headerBlock, block);

  const std::uint32_t tagBytes = AtMostBlock(state.tagLength);
  if (tagBytes != 0) std::memcpy(tag, block, tagBytes);
  return 1;
}

}  // namespace machprint
