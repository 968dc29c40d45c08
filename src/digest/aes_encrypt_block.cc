#include <atomic>

#include "digest/aes_block.h"
#include "digest/aes_block_aesni.h"
#include "digest/aes_block_armce.h"
#include "digest/aes_block_sliced.h"

namespace machprint {
namespace {

// The processor's answer, asked once: Automatic while nobody has asked yet.
// Threads that race on the first call all ask CPUID and store the same
// value, so a relaxed atomic is all the synchronisation it needs. It is a
// constant of the processor, not state carried from one call to the next.
std::atomic<AesPath> processorPath{AesPath::Automatic};
// Set only by tests.
std::atomic<AesPath> forcedPath{AesPath::Automatic};

static_assert(std::atomic<AesPath>::is_always_lock_free);

AesPath ProcessorPath() noexcept {
  AesPath path = processorPath.load(std::memory_order_relaxed);
  if (path == AesPath::Automatic) {
    path = AesNiAvailable()           ? AesPath::AesNi
           : AesArmCeAvailable()      ? AesPath::ArmCe
           : AesSlicedSse2Available() ? AesPath::SlicedSse2
                                      : AesPath::Sliced;
    processorPath.store(path, std::memory_order_relaxed);
  }
  return path;
}

bool Offered(AesPath path) noexcept {
  switch (path) {
    case AesPath::Automatic:
    case AesPath::Sliced: return true;
    case AesPath::SlicedSse2: return AesSlicedSse2Available();
    case AesPath::AesNi: return AesNiAvailable();
    case AesPath::ArmCe: return AesArmCeAvailable();
  }
  return false;
}

}  // namespace

AesPath AesActivePath() noexcept {
  const AesPath forced = forcedPath.load(std::memory_order_relaxed);
  return forced != AesPath::Automatic ? forced : ProcessorPath();
}

bool AesForcePathForTesting(AesPath path) noexcept {
  if (!Offered(path)) return false;
  forcedPath.store(path, std::memory_order_relaxed);
  return true;
}

void AesEncryptBlocks(const std::uint8_t* source, std::uint8_t* destination, std::size_t blocks, std::int32_t rounds,
                      const std::uint8_t* roundKeys) {
  switch (AesActivePath()) {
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
  AesEncryptBlocks(source, destination, 1, rounds, roundKeys);
}

}  // namespace machprint
