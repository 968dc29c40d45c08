#ifndef MACHPRINT_DIGEST_AES_BLOCK_H_
#define MACHPRINT_DIGEST_AES_BLOCK_H_

#include <cstddef>
#include <cstdint>

namespace machprint {

// One-block AES routines over composite-field round keys (see AesContext).
// Each takes the 16-byte source and destination blocks in FIPS-197 byte
// order (column-major state), the round count Nr and 16 * (Nr + 1) bytes of
// round keys; each reads the whole source before it writes the destination,
// so the two may be the same block.

// The encryption routine a context refers to: AesEncryptBlocks with one block.
void AesEncryptBlock(const std::uint8_t* source, std::uint8_t* destination, std::int32_t rounds,
                     const std::uint8_t* roundKeys);

// Encrypts `blocks` independent blocks (source and destination may be the
// same buffer, any alignment) with the routine for this processor: AES-NI
// where CPUID reports it, the ARMv8 Cryptography Extensions where the kernel
// reports HWCAP_AES, else the bit-sliced routine in SSE2 registers where
// the processor has SSE2 (every x86-64 processor), else the bit-sliced
// routine in machine words. All give the byte-wise reference's results and
// all are free of secret-dependent branches and addresses.
void AesEncryptBlocks(const std::uint8_t* source, std::uint8_t* destination, std::size_t blocks, std::int32_t rounds,
                      const std::uint8_t* roundKeys);

// The block encryption paths AesEncryptBlocks chooses between.
enum class AesPath : std::uint8_t {
  Automatic = 0,   // by CPUID, or by the kernel's hardware capabilities on ARM64
  Sliced = 1,      // bit-sliced in machine words (AesEncryptBlocksSliced)
  SlicedSse2 = 2,  // bit-sliced in SSE2 registers (AesEncryptBlocksSlicedSse2)
  AesNi = 3,       // AesEncryptBlocksAesNi
  ArmCe = 4,       // AesEncryptBlocksArmCe (ARMv8 Cryptography Extensions)
};

// The path AesEncryptBlocks takes now.
AesPath AesActivePath() noexcept;

// For tests only: makes AesEncryptBlocks take `path` until called again with
// Automatic. Refuses (returns false, nothing changes) a path the processor
// lacks. Not meant to be called while other threads encrypt.
bool AesForcePathForTesting(AesPath path) noexcept;

// The byte-wise reference encryption: one byte at a time through the
// composite-field S-box, ShiftRows and MixColumns. AesEncryptBlock must give
// exactly its results.
void AesEncryptBlockReference(const std::uint8_t* source, std::uint8_t* destination, std::int32_t rounds,
                              const std::uint8_t* roundKeys);

// The FIPS-197 equivalent inverse cipher (section 5.3.5) over the decryption
// round keys of a context.
void AesDecryptBlock(const std::uint8_t* source, std::uint8_t* destination, std::int32_t rounds,
                     const std::uint8_t* roundKeys);

// ShiftRows as a byte permutation of the column-major state: new s[i] is old
// s[kAesShiftRowsSource[i]] (row r of column c comes from column c + r).
inline constexpr std::uint8_t kAesShiftRowsSource[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};

}  // namespace machprint

#endif  // MACHPRINT_DIGEST_AES_BLOCK_H_
