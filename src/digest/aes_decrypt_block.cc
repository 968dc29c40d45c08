#include <cstring>

#include "digest/aes_block.h"
#include "digest/aes_composite.h"
#include "digest/aes_inv_mix_column.h"

namespace machprint {
namespace {

void AddRoundKey(std::uint8_t state[16], const std::uint8_t* roundKey) noexcept {
  for (int i = 0; i < 16; ++i) state[i] ^= roundKey[i];
}

void InvShiftRowsInvSubBytes(std::uint8_t state[16]) noexcept {
  // InvShiftRows undoes the ShiftRows permutation: old s[i] moves back to
  // position kAesShiftRowsSource[i]. InvSubBytes is byte-wise and rides along.
  std::uint8_t shifted[16];
  for (int i = 0; i < 16; ++i) shifted[kAesShiftRowsSource[i]] = CompositeInvSubBytes(state[i]);
  std::memcpy(state, shifted, 16);
}

void InvMixColumns(std::uint8_t state[16]) noexcept {
  for (int c = 0; c < 4; ++c) InvMixColumn(state + 4 * c, CompositeDouble);
}

}  // namespace

void AesDecryptBlock(const std::uint8_t* source, std::uint8_t* destination, std::int32_t rounds,
                     const std::uint8_t* roundKeys) {
  // FIPS-197 section 5.3.5 EqInvCipher(): the decryption schedule already has
  // InvMixColumns applied to round keys 1..Nr-1, so the rounds keep the order
  // of the forward cipher.
  std::uint8_t state[16];
  for (int i = 0; i < 16; ++i) state[i] = MapToComposite(source[i]);
  AddRoundKey(state, roundKeys + 16 * rounds);
  for (std::int32_t round = rounds - 1; round >= 1; --round) {
    InvShiftRowsInvSubBytes(state);
    InvMixColumns(state);
    AddRoundKey(state, roundKeys + 16 * round);
  }
  InvShiftRowsInvSubBytes(state);
  AddRoundKey(state, roundKeys);
  for (int i = 0; i < 16; ++i) destination[i] = MapFromComposite(state[i]);
}

}  // namespace machprint
