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

// The block encryption paths. A context takes one when it is keyed
// (AesSetKey) and keeps it: the choice is made once, never by a switch of
// the process.
enum class AesPath : std::uint8_t {
  Automatic = 0,   // the processor's path (AesProcessorPath)
  Sliced = 1,      // bit-sliced in machine words (AesEncryptBlocksSliced)
  SlicedSse2 = 2,  // bit-sliced in SSE2 registers (AesEncryptBlocksSlicedSse2)
  AesNi = 3,       // AesEncryptBlocksAesNi
  ArmCe = 4,       // AesEncryptBlocksArmCe (ARMv8 Cryptography Extensions)
};

// The fastest path this processor offers: AES-NI where CPUID reports it, the
// ARMv8 Cryptography Extensions where the kernel reports HWCAP_AES, else the
// bit-sliced routine in SSE2 registers where the processor has SSE2 (every
// x86-64 processor), else the bit-sliced routine in machine words. Asked of
// the processor once.
AesPath AesProcessorPath() noexcept;

// Whether the processor offers `path` (Automatic and Sliced: always).
bool AesPathOffered(AesPath path) noexcept;

// Encrypts `blocks` independent blocks (source and destination may be the
// same buffer, any alignment) on `path`, which the processor must offer
// (Automatic: the processor's path). All paths give the byte-wise
// reference's results and all are free of secret-dependent branches and
// addresses.
void AesEncryptBlocks(AesPath path, const std::uint8_t* source, std::uint8_t* destination, std::size_t blocks,
                      std::int32_t rounds, const std::uint8_t* roundKeys);

// The encryption routine a context refers to: one block on the processor's
// path.
void AesEncryptBlock(const std::uint8_t* source, std::uint8_t* destination, std::int32_t rounds,
                     const std::uint8_t* roundKeys);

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
