/*
 * Replaces the global allocation operators with versions over malloc and free that put a header
 * before every block, so that a free knows the block's size and kind. Between BeginWindow and
 * EndWindow, allocations are numbered, one can be made to fail, and frees are logged in a fixed
 * array; the live count runs all the time. The window state is plain, unsynchronized data.
 */
#include "tracking_allocator.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace machprint::tracking {
namespace {

// Every block carries a header with its size and kind in front of it; the
// header is a multiple of the strictest fundamental alignment.
struct alignas(alignof(std::max_align_t)) Header {
  std::size_t size;
  AllocKind kind;
};

constexpr std::size_t kMaxFreed = 4096;

// Nothing in here may allocate through operator new. The live count is
// shared by every thread; the window is opened only by single-threaded
// tests.
std::atomic<long> gLive{0};
bool gWindowOpen = false;
long gAllocations = 0;
long gFailAt = 0;
FailedAllocation gFailed;
FreedBlock gFreed[kMaxFreed];
std::size_t gFreedCount = 0;

void* Allocate(std::size_t size, AllocKind kind) noexcept {
  if (gWindowOpen) {
    ++gAllocations;
    // Numbers start at 1, so a gFailAt of 0 never matches. The failed request is counted too.
    if (gAllocations == gFailAt) {
      gFailed = FailedAllocation{true, size, kind};
      return nullptr;
    }
  }
  // A zero-size request still gets one byte of its own, while the header records 0.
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
  // Once 4096 frees are logged, later ones are released but not recorded.
  if (gWindowOpen && gFreedCount < kMaxFreed) {
    const volatile std::uint8_t* bytes = static_cast<const volatile std::uint8_t*>(block);
    bool allZero = true;
    // Must run before std::free, while the contents can still be read. A block of size 0 counts as
    // all zero.
    for (std::size_t i = 0; i < header->size; ++i) {
      if (bytes[i] != 0) {
        allZero = false;
        break;
      }
    }
    gFreed[gFreedCount++] = FreedBlock{header->size, header->kind, allZero};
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

long LiveBlocks() noexcept { return gLive; }

void BeginWindow(long failAt) noexcept {
  gAllocations = 0;
  gFailAt = failAt;
  gFailed = FailedAllocation{};
  gFreedCount = 0;
  gWindowOpen = true;
}

Window EndWindow() {
  // Closed first, because the vector filled below allocates through the replaced operator new and
  // would otherwise count itself.
  gWindowOpen = false;
  Window window;
  window.allocations = gAllocations;
  window.failed = gFailed;
  window.freed.assign(gFreed, gFreed + gFreedCount);
  return window;
}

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
// The size passed in is ignored; the header's is used.
void operator delete(void* block, std::size_t) noexcept { machprint::tracking::Free(block); }
void operator delete[](void* block, std::size_t) noexcept { machprint::tracking::Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { machprint::tracking::Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { machprint::tracking::Free(block); }
