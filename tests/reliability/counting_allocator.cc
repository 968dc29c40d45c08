/*
 * Replaces the global operator new and delete so that a test can count allocations, make a chosen
 * one fail and see whether blocks of given sizes are zero when freed. Each form of new leads to
 * Allocate and each form of delete to Free, which share a header in front of the block.
 * BeginWindow sets the failure point and the watches, and EndWindow hands back what the two
 * functions recorded in between.
 */
#include "reliability/counting_allocator.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace machprint::reliability {
namespace {

// Every block carries its size in front of it; the header keeps the
// strictest fundamental alignment.
struct alignas(alignof(std::max_align_t)) Header {
  std::size_t size;
  AllocKind kind;
};

// Nothing in here may allocate through operator new.
std::atomic<long> gLive{0};
thread_local int tExempt = 0;

// The window belongs to the one thread that opened it.
std::atomic<bool> gWindowOpen{false};
// Counted from 1 within the window: with 3, the third non-exempt allocation fails and the fourth
// succeeds again. With 0 none fails, since the count is raised before it is compared.
long gFailAt = 0;
Watch gWatched[kMaxWatchedSizes] = {};
WindowReport gReport;

void* Allocate(std::size_t size, AllocKind kind) noexcept {
  if (gWindowOpen.load(std::memory_order_relaxed) && tExempt == 0) {
    ++gReport.allocations;
    if (gReport.allocations == gFailAt) {
      gReport.failed = true;
      gReport.failedSize = size;
      gReport.failedKind = kind;
      return nullptr;
    }
  }
  // An empty request still gets one byte of its own, but the header keeps size 0.
  void* raw = std::malloc(sizeof(Header) + (size == 0 ? 1 : size));
  if (raw == nullptr) return nullptr;
  auto* header = static_cast<Header*>(raw);
  header->size = size;
  header->kind = kind;
  ++gLive;
  return header + 1;
}

void Free(void* block) noexcept {
  if (block == nullptr) return;
  Header* header = static_cast<Header*>(block) - 1;
  // Exemption is not consulted here, and a block allocated before the window opened is checked as
  // well.
  if (gWindowOpen.load(std::memory_order_relaxed)) {
    for (int i = 0; i < kMaxWatchedSizes; ++i) {
      const Watch& watch = gWatched[i];
      // Size 0 marks an unused watch, so empty blocks never match.
      if (watch.size == 0 || header->size != watch.size) continue;
      if (!watch.anyKind && header->kind != watch.kind) continue;
      ++gReport.freedWatched[i];
      // The bytes must be read before std::free; volatile keeps the compiler from dropping the
      // reads.
      const volatile std::uint8_t* bytes = static_cast<const volatile std::uint8_t*>(block);
      for (std::size_t j = 0; j < header->size; ++j) {
        if (bytes[j] != 0) {
          ++gReport.freedWatchedDirty[i];
          break;
        }
      }
    }
  }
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
  // Opened last, once the report and settings are in place.
  gWindowOpen = true;
}

WindowReport EndWindow() noexcept {
  gWindowOpen = false;
  return gReport;
}

ExemptScope::ExemptScope() noexcept { ++tExempt; }
ExemptScope::~ExemptScope() { --tExempt; }

}  // namespace machprint::reliability

using machprint::reliability::AllocKind;

void* operator new(std::size_t size) { return machprint::reliability::AllocateOrThrow(size, AllocKind::Scalar); }
void* operator new[](std::size_t size) { return machprint::reliability::AllocateOrThrow(size, AllocKind::Array); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return machprint::reliability::Allocate(size, AllocKind::NothrowScalar);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return machprint::reliability::Allocate(size, AllocKind::NothrowArray);
}
void operator delete(void* block) noexcept { machprint::reliability::Free(block); }
void operator delete[](void* block) noexcept { machprint::reliability::Free(block); }
// The size passed in is not needed, as the header holds the requested one.
void operator delete(void* block, std::size_t) noexcept { machprint::reliability::Free(block); }
void operator delete[](void* block, std::size_t) noexcept { machprint::reliability::Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { machprint::reliability::Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { machprint::reliability::Free(block); }
