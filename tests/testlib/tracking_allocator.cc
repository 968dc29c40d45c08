// The replacement operators live in this one object, next to the functions
// the tests call, so that any executable using the allocator pulls them out
// of the static library.
#include "testlib/tracking_allocator.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace machprint::tracking {
namespace {

// Every block carries a header with its size and kind in front of it; the
// header keeps the strictest fundamental alignment.
struct alignas(alignof(std::max_align_t)) Header {
  std::size_t size;
  // Kept from the allocating call, so a free can report how the block was made whichever form of
  // delete releases it.
  AllocKind kind;
};

// Nothing in here may allocate through operator new. The live count is
// shared by every thread; the window belongs to the one thread that opened
// it.
std::atomic<long> gLive{0};

bool gFailureArmed = false;
AllocKind gFailureKind = AllocKind::Scalar;
std::size_t gFailureSize = 0;
int gFailureRefused = 0;

std::atomic<bool> gWindowOpen{false};
long gFailAt = 0;
Watch gWatched[kMaxWatchedSizes] = {};
WindowReport gReport;
FreedBlock gFreed[kMaxRecordedFrees];
std::size_t gFreedCount = 0;

bool AllZero(const void* block, std::size_t size) noexcept {
  // The volatile reads keep the compiler from dropping or folding loads of memory that is about to
  // be freed.
  const volatile std::uint8_t* bytes = static_cast<const volatile std::uint8_t*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

void* Allocate(std::size_t size, AllocKind kind) noexcept {
  // Tested before the window, so an allocation refused here takes no window number.
  if (gFailureArmed && kind == gFailureKind && size == gFailureSize) {
    ++gFailureRefused;
    return nullptr;
  }
  if (gWindowOpen.load(std::memory_order_relaxed) && tExemptDepth == 0) {
    ++gReport.allocations;
    // The count has already been raised, so numbering starts at 1 and a gFailAt of 0 matches
    // nothing. With gFailAt 3, two allocations pass, the third returns null and the fourth passes,
    // since the count has moved on to 4.
    if (gReport.allocations == gFailAt) {
      gReport.failed = true;
      gReport.failedSize = size;
      gReport.failedKind = kind;
      return nullptr;
    }
  }
  // A request for 0 bytes still gets one byte behind the header, while the header records the size
  // as asked, 0.
  void* raw = std::malloc(sizeof(Header) + (size == 0 ? 1 : size));
  if (raw == nullptr) return nullptr;
  auto* header = static_cast<Header*>(raw);
  header->size = size;
  header->kind = kind;
  ++gLive;
  return header + 1;
}

void Record(const Header& header, const void* block) noexcept {
  const bool allZero = AllZero(block, header.size);
  // Only this list is capped; the watch counts below go on past kMaxRecordedFrees.
  if (gFreedCount < kMaxRecordedFrees) gFreed[gFreedCount++] = FreedBlock{header.size, header.kind, allZero};
  for (int i = 0; i < kMaxWatchedSizes; ++i) {
    const Watch& watch = gWatched[i];
    // The two watches are matched independently, so a block that fits both is counted in both.
    if (watch.size == 0 || header.size != watch.size) continue;
    if (!watch.anyKind && header.kind != watch.kind) continue;
    ++gReport.freedWatched[i];
    if (!allZero) ++gReport.freedWatchedDirty[i];
  }
}

void Free(void* block) noexcept {
  if (block == nullptr) return;
  Header* header = static_cast<Header*>(block) - 1;
  // Must come before std::free, because it reads the header and every byte of the block. Exemption
  // is not consulted here: blocks freed under an ExemptScope, or allocated before the window
  // opened, are recorded too.
  if (gWindowOpen.load(std::memory_order_relaxed)) Record(*header, block);
  --gLive;
  std::free(header);
}

void* AllocateOrThrow(std::size_t size, AllocKind kind) {
  void* block = Allocate(size, kind);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

long LiveBlocks() noexcept { return gLive.load(); }

void BeginWindow(long failAt, Watch watch0, Watch watch1) noexcept {
  gReport = WindowReport{};
  gFailAt = failAt;
  gWatched[0] = watch0;
  gWatched[1] = watch1;
  gFreedCount = 0;
  // Opened last, once the report, watches and free list have been reset.
  gWindowOpen = true;
}

WindowReport EndWindow() noexcept {
  // The free list is left in place, which is what FreedInLastWindow reads afterwards.
  gWindowOpen = false;
  return gReport;
}

std::span<const FreedBlock> FreedInLastWindow() noexcept { return {gFreed, gFreedCount}; }

ScopedAllocationFailure::ScopedAllocationFailure(AllocKind kind, std::size_t size) noexcept {
  // Without this test a size of 0 would match, and refuse, zero-byte requests of that kind.
  gFailureArmed = size != 0;
  gFailureKind = kind;
  gFailureSize = size;
  gFailureRefused = 0;
}

ScopedAllocationFailure::~ScopedAllocationFailure() { gFailureArmed = false; }

int ScopedAllocationFailure::refused() const noexcept { return gFailureRefused; }

}  // namespace machprint::tracking

using machprint::tracking::AllocKind;

void* operator new(std::size_t size) { return machprint::tracking::AllocateOrThrow(size, AllocKind::Scalar); }
void* operator new[](std::size_t size) { return machprint::tracking::AllocateOrThrow(size, AllocKind::Array); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return machprint::tracking::Allocate(size, AllocKind::NothrowScalar);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return machprint::tracking::Allocate(size, AllocKind::NothrowArray);
}
void operator delete(void* block) noexcept { machprint::tracking::Free(block); }
void operator delete[](void* block) noexcept { machprint::tracking::Free(block); }
// The size passed by the compiler is ignored, since the header already holds it.
void operator delete(void* block, std::size_t) noexcept { machprint::tracking::Free(block); }
void operator delete[](void* block, std::size_t) noexcept { machprint::tracking::Free(block); }
// The language calls the nothrow forms when a constructor throws after a nothrow new.
void operator delete(void* block, const std::nothrow_t&) noexcept { machprint::tracking::Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { machprint::tracking::Free(block); }
