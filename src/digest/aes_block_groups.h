#ifndef MACHPRINT_DIGEST_AES_BLOCK_GROUPS_H_
#define MACHPRINT_DIGEST_AES_BLOCK_GROUPS_H_

// How the hardware block paths (aes_block_aesni.cc, aes_block_armce.cc) walk
// a run of blocks. Internal to those two files, as aes_sliced_rounds.h is to
// the bit-sliced ones: each gets its own copy, inlined into its entry, the
// one function there compiled for the processor's AES instructions.
//
// A round instruction takes several cycles to give its result but accepts a
// new block every cycle or so, so blocks go through the rounds side by side:
// groups of kAesParallelBlocks while they last, then one group of half as
// many, then single blocks. A path holds its round keys in a struct with
//
//   template <std::size_t kCount>
//   void EncryptGroup(const std::uint8_t* source, std::uint8_t* destination) const noexcept;
//
// which encrypts kCount consecutive blocks, and its entry calls
// EncryptInGroups(keys, source, destination, blocks).

#include <cstddef>
#include <cstdint>

// Inlined into the entry, so that each group is compiled, and inlined, for
// the entry's instructions.
#if defined(__GNUC__) || defined(__clang__)
#define MACHPRINT_GROUPS_INLINE inline __attribute__((always_inline))
#else
#define MACHPRINT_GROUPS_INLINE inline
#endif

namespace machprint {
namespace {

constexpr std::size_t kAesParallelBlocks = 8;

template <class Keys>
MACHPRINT_GROUPS_INLINE void EncryptInGroups(const Keys& keys, const std::uint8_t* source, std::uint8_t* destination,
                                             std::size_t blocks) noexcept {
  for (; blocks >= kAesParallelBlocks; blocks -= kAesParallelBlocks) {
    keys.template EncryptGroup<kAesParallelBlocks>(source, destination);
    source += 16 * kAesParallelBlocks;
    destination += 16 * kAesParallelBlocks;
  }
  if (blocks >= kAesParallelBlocks / 2) {
    keys.template EncryptGroup<kAesParallelBlocks / 2>(source, destination);
    source += 16 * (kAesParallelBlocks / 2);
    destination += 16 * (kAesParallelBlocks / 2);
    blocks -= kAesParallelBlocks / 2;
  }
  for (; blocks != 0; --blocks) {
    keys.template EncryptGroup<1>(source, destination);
    source += 16;
    destination += 16;
  }
}

}  // namespace
}  // namespace machprint

#endif  // MACHPRINT_DIGEST_AES_BLOCK_GROUPS_H_
