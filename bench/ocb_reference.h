#ifndef MACHPRINT_BENCH_OCB_REFERENCE_H_
#define MACHPRINT_BENCH_OCB_REFERENCE_H_

// OCB 2.0 encryption over any one-block cipher, step for step as the
// library's OcbEncrypt does it (16-byte nonce and tag, zero header block), so
// that other AES implementations can be timed in the same mode. Benchmark
// code only.

#include <cstdint>
#include <cstring>

namespace machprint::bench {

inline void DoubleBlock(const std::uint8_t in[16], std::uint8_t out[16]) {
  const std::uint8_t carry = static_cast<std::uint8_t>(in[0] >> 7);
  for (int i = 0; i < 15; ++i) {
    out[i] = static_cast<std::uint8_t>((in[i] << 1) | (in[i + 1] >> 7));
  }
  out[15] = static_cast<std::uint8_t>((in[15] << 1) ^ (carry ? 0x87 : 0));
}

// `encrypt(in, out)` encrypts one 16-byte block.
template <typename EncryptBlock>
void OcbEncryptWith(EncryptBlock&& encrypt, const std::uint8_t nonce[16], const std::uint8_t* message,
                    std::uint32_t length, std::uint8_t* ciphertext, std::uint8_t tag[16]) {
  std::uint8_t delta[16];
  std::uint8_t sum[16] = {};
  std::uint8_t block[16];
  encrypt(nonce, delta);
  std::uint32_t offset = 0;
  if (length > 16) {
    for (std::uint32_t n = ((length - 17) >> 4) + 1; n != 0; --n, offset += 16) {
      DoubleBlock(delta, delta);
      for (int i = 0; i < 16; ++i) block[i] = message[offset + i] ^ delta[i];
      encrypt(block, block);
      for (int i = 0; i < 16; ++i) ciphertext[offset + i] = block[i] ^ delta[i];
      for (int i = 0; i < 16; ++i) sum[i] ^= message[offset + i];
    }
  }
  const std::uint32_t rest = length - offset;
  DoubleBlock(delta, delta);
  std::uint8_t x[16] = {};
  x[15] = static_cast<std::uint8_t>(8 * rest);
  for (int i = 0; i < 16; ++i) x[i] ^= delta[i];
  std::uint8_t y[16];
  encrypt(x, y);
  std::uint8_t pad[16];
  std::memcpy(pad, y, 16);
  std::memcpy(pad, message + offset, rest);
  for (int i = 0; i < 16; ++i) sum[i] ^= pad[i];
  for (std::uint32_t i = 0; i < rest; ++i) ciphertext[offset + i] = pad[i] ^ y[i];
  std::uint8_t doubled[16];
  DoubleBlock(delta, doubled);
  for (int i = 0; i < 16; ++i) block[i] = sum[i] ^ delta[i] ^ doubled[i];
  encrypt(block, tag);
}

}  // namespace machprint::bench

#endif  // MACHPRINT_BENCH_OCB_REFERENCE_H_
