#include <cstring>

#include "digest/aes_block.h"
#include "digest/aes_composite.h"
#include "digest/aes_context.h"
#include "digest/aes_inv_mix_column.h"
#include "digest/aes_tables.h"

namespace machprint {
namespace {

// Key-expansion words are packed little-endian: byte 4i of the key is the low
// byte of word i, so the round-key fields read as bytes in FIPS-197 order on
// any host.
std::uint32_t LoadWord(const std::uint8_t* in) noexcept {
  return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
         (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

void StoreWord(std::uint8_t* out, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Reads one word from each 64-byte line of the S-box and throws the values
// away. With every line loaded before the key-dependent lookups, the time
// those lookups take does not tell which lines the key selected. The reads are
// volatile so that the compiler keeps them although nothing uses the values.
void TouchSboxLines() noexcept {
  const volatile std::uint32_t* words = reinterpret_cast<const volatile std::uint32_t*>(kAesSbox);
  const std::uint32_t line0 = words[0];   // byte offset 0
  const std::uint32_t line1 = words[16];  // byte offset 64
  const std::uint32_t line2 = words[32];  // byte offset 128
  const std::uint32_t line3 = words[48];  // byte offset 192
  static_cast<void>(line0);
  static_cast<void>(line1);
  static_cast<void>(line2);
  static_cast<void>(line3);
}

// FIPS-197 SubWord: the S-box applied to each byte of the word.
std::uint32_t SubWord(std::uint32_t w) noexcept {
  TouchSboxLines();
  return static_cast<std::uint32_t>(kAesSbox[w & 0xff]) | (static_cast<std::uint32_t>(kAesSbox[(w >> 8) & 0xff]) << 8) |
         (static_cast<std::uint32_t>(kAesSbox[(w >> 16) & 0xff]) << 16) |
         (static_cast<std::uint32_t>(kAesSbox[w >> 24]) << 24);
}

// FIPS-197 RotWord [a0,a1,a2,a3] -> [a1,a2,a3,a0]: with a0 in the low byte
// this is a right rotation by 8 bits.
std::uint32_t RotWord(std::uint32_t w) noexcept { return (w >> 8) | (w << 24); }

// FIPS-197 section 5.2 KeyExpansion into `out`, `words` words.
void ExpandKey(const std::uint8_t* key, std::int32_t keyWords, std::int32_t words, std::uint8_t* out) noexcept {
  std::memcpy(out, key, 4 * static_cast<std::size_t>(keyWords));
  for (std::int32_t i = keyWords; i < words; ++i) {
    std::uint32_t temp = LoadWord(out + 4 * (i - 1));
    if (i % keyWords == 0) {
      temp = SubWord(RotWord(temp)) ^ kAesRcon[i / keyWords];
    } else if (keyWords > 6 && i % keyWords == 4) {
      temp = SubWord(temp);
    }
    StoreWord(out + 4 * i, LoadWord(out + 4 * (i - keyWords)) ^ temp);
  }
}

// Multiplication by {02} in the FIPS-197 field (section 4.2.1), branch-free.
std::uint8_t XTime(std::uint8_t b) noexcept { return static_cast<std::uint8_t>((b << 1) ^ (0x1b & (0u - (b >> 7)))); }

}  // namespace

AesStatus AesSetKey(const std::uint8_t* key, std::int32_t keyBits, void* context, AesPath path) {
  if (key != nullptr && keyBits != 128 && keyBits != 192 && keyBits != 256) {
    return AesStatus::BadLength;
  }
  if (context == nullptr) return AesStatus::NullArgument;
  if (!AesPathOffered(path)) return AesStatus::PathNotOffered;
  if (path == AesPath::Automatic) path = AesProcessorPath();

  static constexpr std::uint8_t kZeroKey[16] = {};
  if (key == nullptr) {
    key = kZeroKey;
    keyBits = 128;
  }

  AesContext* ctx = AesContextAt(context);
  const std::int32_t keyWords = keyBits / 32;
  const std::int32_t sizeIndex = (keyWords - 4) / 2;
  const std::int32_t rounds = kAesRoundCount[sizeIndex];
  const std::int32_t words = kAesExpandedWords[sizeIndex];

  ctx->identifier = kAesContextIdentifier;
  ctx->keyWords = keyWords;
  ctx->blockWords = 4;
  ctx->rounds = rounds;
  ctx->blockPath = static_cast<std::uint32_t>(path);
  ctx->ready = 0;
  // Words past the expansion stay zero, so the record never carries bytes of
  // an earlier key or of whatever the buffer held before.
  std::memset(ctx->encryptionRoundKeys, 0, sizeof ctx->encryptionRoundKeys);
  std::memset(ctx->decryptionRoundKeys, 0, sizeof ctx->decryptionRoundKeys);

  std::uint8_t* encryption = reinterpret_cast<std::uint8_t*>(ctx->encryptionRoundKeys);
  std::uint8_t* decryption = reinterpret_cast<std::uint8_t*>(ctx->decryptionRoundKeys);
  ExpandKey(key, keyWords, words, encryption);

  // FIPS-197 section 5.3.5: the equivalent inverse cipher uses the same
  // schedule with InvMixColumns applied to round keys 1..Nr-1.
  std::memcpy(decryption, encryption, 4 * static_cast<std::size_t>(words));
  for (std::int32_t i = 4; i < 4 * rounds; ++i) InvMixColumn(decryption + 4 * i, XTime);

  ctx->encryptBlock = AesEncryptBlock;
  ctx->decryptBlock = AesDecryptBlock;
  ctx->reserved[0] = nullptr;
  ctx->reserved[1] = nullptr;

  // Block routines work on composite-field bytes; T is linear, so mapping the
  // round keys once is the same as mapping after every AddRoundKey.
  const auto roundKeyBytes = static_cast<std::size_t>(16 * (rounds + 1));
  ApplyBitMatrixToBytes(encryption, roundKeyBytes, kToCompositeColumns);
  ApplyBitMatrixToBytes(decryption, roundKeyBytes, kToCompositeColumns);

  ctx->ready = 1;
  return AesStatus::Ok;
}

}  // namespace machprint
