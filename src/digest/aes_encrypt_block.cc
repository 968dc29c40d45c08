#include <atomic>

#include "digest/aes_block.h"
#include "digest/aes_block_aesni.h"
#include "digest/aes_block_armce.h"
#include "digest/aes_block_sliced.h"

namespace machprint {
namespace {

// The paths the processor offers, one bit per AesPath, asked once: zero while
// nobody has asked yet (the bit of Sliced is always set after). Threads that
// race on the first question all ask the processor and store the same value,
// so a relaxed atomic is all the synchronisation it needs. It is a constant
// of the processor, not state carried from one call to the next, and nothing
// sets it but the processor's answer.
std::atomic<std::uint8_t> offeredPaths{0};

static_assert(std::atomic<std::uint8_t>::is_always_lock_free);

constexpr std::uint8_t Bit(AesPath path) noexcept {
  return static_cast<std::uint8_t>(1u << static_cast<unsigned>(path));
}

std::uint8_t OfferedPaths() noexcept {
  std::uint8_t offered = offeredPaths.load(std::memory_order_relaxed);
  if (offered == 0) {
    offered = Bit(AesPath::Sliced);
    if (AesSlicedSse2Available()) offered |= Bit(AesPath::SlicedSse2);
    if (AesNiAvailable()) offered |= Bit(AesPath::AesNi);
    if (AesArmCeAvailable()) offered |= Bit(AesPath::ArmCe);
    offeredPaths.store(offered, std::memory_order_relaxed);
  }
  return offered;
}

}  // namespace

AesPath AesProcessorPath() noexcept {
  const std::uint8_t offered = OfferedPaths();
  for (const AesPath path : {AesPath::AesNi, AesPath::ArmCe, AesPath::SlicedSse2}) {
    if ((offered & Bit(path)) != 0) return path;
  }
  return AesPath::Sliced;
}

bool AesPathOffered(AesPath path) noexcept {
  switch (path) {
    case AesPath::Automatic:
    case AesPath::Sliced: return true;
    case AesPath::SlicedSse2:
    case AesPath::AesNi:
    case AesPath::ArmCe: return (OfferedPaths() & Bit(path)) != 0;
  }
  return false;
}

void AesEncryptBlocks(AesPath path, const std::uint8_t* source, std::uint8_t* destination, std::size_t blocks,
                      std::int32_t rounds, const std::uint8_t* roundKeys) {
  if (path == AesPath::Automatic) path = AesProcessorPath();
  switch (path) {
    case AesPath::AesNi: AesEncryptBlocksAesNi(source, destination, blocks, rounds, roundKeys); return;
    case AesPath::ArmCe: AesEncryptBlocksArmCe(source, destination, blocks, rounds, roundKeys); return;
    case AesPath::SlicedSse2: AesEncryptBlocksSlicedSse2(source, destination, blocks, rounds, roundKeys); return;
    case AesPath::Automatic:
    case AesPath::Sliced: break;
  }
  AesEncryptBlocksSliced(source, destination, blocks, rounds, roundKeys);
}

void AesEncryptBlock(const std::uint8_t* source, std::uint8_t* destination, std::int32_t rounds,
                     const std::uint8_t* roundKeys) {
  AesEncryptBlocks(AesProcessorPath(), source, destination, 1, rounds, roundKeys);
}

}  // namespace machprint
