#include <cstring>

#include "digest/aes_block.h"
#include "digest/aes_composite.h"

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
  // FIPS-197 section 5.3.3: byte j becomes {0e}s_j ^ {0b}s_(j+1) ^ {0d}s_(j+2)
  // ^ {09}s_(j+3). The multiples are built from repeated doubling:
  // {09} = 8+1, {0b} = 8+2+1, {0d} = 8+4+1, {0e} = 8+4+2.
  for (int c = 0; c < 4; ++c) {
    std::uint8_t* column = state + 4 * c;
    std::uint8_t times9[4], times11[4], times13[4], times14[4];
    for (int j = 0; j < 4; ++j) {
      const std::uint8_t b = column[j];
      const std::uint8_t b2 = CompositeDouble(b);
      const std::uint8_t b4 = CompositeDouble(b2);
      const std::uint8_t b8 = CompositeDouble(b4);
      times9[j] = b8 ^ b;
      times11[j] = b8 ^ b2 ^ b;
      times13[j] = b8 ^ b4 ^ b;
      times14[j] = b8 ^ b4 ^ b2;
    }
    for (int j = 0; j < 4; ++j) {
      column[j] = times14[j] ^ times11[(j + 1) & 3] ^ times13[(j + 2) & 3] ^ times9[(j + 3) & 3];
    }
  }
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
