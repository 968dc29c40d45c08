#ifndef MACHPRINT_DIGEST_AES_CONTEXT_H_
#define MACHPRINT_DIGEST_AES_CONTEXT_H_

#include <cstdint>

#include "digest/aes_block.h"

namespace machprint {

// Result of the cipher operations: zero on success, a negative code otherwise.
// Every operation checks all its arguments before it writes anything, so a
// failed call leaves the context and the output untouched.
enum class AesStatus : std::int32_t {
  Ok = 0,
  NullArgument = -8,
  WrongContext = -17,
  BadLength = -119,
  PartialBlock = -124,
  PathNotOffered = -125,  // a block encryption path the processor lacks
};

// One-block routine as referenced from a context: encrypts (or decrypts) the
// 16 bytes at `source` into `destination` with `rounds` rounds of the round
// keys at `roundKeys` (16 bytes per round key, composite-field form). The whole
// source is read before the destination is written, so the two may coincide.
using AesBlockRoutine = void (*)(const std::uint8_t* source, std::uint8_t* destination, std::int32_t rounds,
                                 const std::uint8_t* roundKeys);

// First word of every keyed context: "JIR " in memory order.
inline constexpr std::uint32_t kAesContextIdentifier = 0x2052494Au;

// The keyed context. It lives at the first 16-byte boundary of a buffer the
// caller owns (see AesContextSize) and holds no owned references, so the
// caller releases the buffer as plain memory.
//
// The round-key fields are byte arrays in FIPS-197 byte order: word w[i] of
// the key expansion occupies bytes 4i..4i+3 (packed little-endian), round key
// r occupies bytes 16r..16r+15, and every byte of round keys 0..Nr is held in
// the composite-field form that block encryption works in.
struct AesContext {
  std::uint32_t identifier;               // kAesContextIdentifier
  std::int32_t keyWords;                  // Nk: 4, 6 or 8
  std::int32_t blockWords;                // Nb: always 4
  std::int32_t rounds;                    // Nr: 10, 12 or 14
  AesBlockRoutine encryptBlock;           // AesEncryptBlock
  AesBlockRoutine decryptBlock;           // AesDecryptBlock
  const void* reserved[2];                // both null
  std::uint32_t encryptionRoundKeys[64];  // w[0..], composite form
  std::uint32_t decryptionRoundKeys[64];  // equivalent inverse cipher schedule
  std::uint32_t blockPath;                // the AesPath of its blocks, never Automatic
  std::uint32_t ready;                    // 1 once key setup has completed
};

static_assert(sizeof(void*) != 4 || sizeof(AesContext) + 15 == 567,
              "the context buffer is 567 bytes where references are 32 bits wide");

// The context inside a caller's buffer: the first 16-byte boundary at or
// after `buffer`. The buffer must hold at least AesContextSize bytes.
AesContext* AesContextAt(void* buffer) noexcept;
const AesContext* AesContextAt(const void* buffer) noexcept;

// Writes the buffer size a context needs (the record plus 15 bytes of slack
// for the 16-byte placement) to `*size`.
AesStatus AesContextSize(std::int32_t* size);

// Keys the context in `context` with `keyBits` (128, 192 or 256) bits of
// `key`, its blocks to be encrypted on `path` (Automatic: the processor's
// path, AesProcessorPath; a path the processor lacks is refused). A null key
// keys AES-128 with sixteen zero bytes and ignores `keyBits`. May be run
// again on the same buffer to re-key it.
AesStatus AesSetKey(const std::uint8_t* key, std::int32_t keyBits, void* context, AesPath path = AesPath::Automatic);

// Encrypts `length` bytes (a positive multiple of 16) of `source` into
// `destination` as independent 16-byte blocks. Source and destination may be
// the same buffer and need no particular alignment.
AesStatus AesEncryptEcb(const std::uint8_t* source, std::uint8_t* destination, std::int32_t length,
                        const void* context);

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_AES_CONTEXT_H_
