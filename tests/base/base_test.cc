/*
 * Pins the behaviour of the small base helpers: byte-order loads and stores, CPUID reads and their
 * cache, and the owners that close handles or wipe memory. Stored numbers are compared with
 * literal bytes, so the expected result does not depend on the host. Ownership is watched from
 * outside, through a list of closed handles, a read counter, or a plain pointer to storage the
 * buffer still owns. In those tests each expectation builds on the moves, resets and releases
 * before it, so the statements cannot be reordered freely.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <utility>
#include <vector>

#include "base/big_endian.h"
#include "base/little_endian.h"
#include "base/processor_id.h"
#include "base/scoped_handle.h"
#include "base/secure_buffer.h"
#include "base/secure_string.h"
#include "base/secure_wipe.h"

namespace machprint {
namespace {

TEST(LittleEndian, StoresLowByteFirstWhateverTheHostOrder) {
  std::uint8_t out[8] = {};
  StoreLe32(out, 8192);
  EXPECT_EQ(0, std::memcmp(out, "\x00\x20\x00\x00", 4));
  StoreLe16(out, 0xA1B2);
  EXPECT_EQ(out[0], 0xB2);
  EXPECT_EQ(out[1], 0xA1);
  StoreLe64(out, 0x0102030405060708ULL);
  EXPECT_EQ(0, std::memcmp(out, "\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(LoadLe64(out), 0x0102030405060708ULL);
  // The buffer holds 08 07 06 05 04 03 02 01, so the 32-bit load sees the first four bytes, which
  // are the low half of the number.
  EXPECT_EQ(LoadLe32(out), 0x05060708U);
}

TEST(BigEndian, StoresHighByteFirstWhateverTheHostOrder) {
  std::uint8_t out[8] = {};
  StoreBe32(out, 0xBADCC0DE);
  EXPECT_EQ(0, std::memcmp(out, "\xBA\xDC\xC0\xDE", 4));
  EXPECT_EQ(LoadBe32(out), 0xBADCC0DEU);
  StoreBe16(out + 4, 0x000B);  // TPM_ALG_SHA256, as it starts a name
  EXPECT_EQ(0, std::memcmp(out + 4, "\x00\x0B", 2));
  EXPECT_EQ(LoadBe16(out + 4), 0x000B);
  EXPECT_EQ(LoadBe16(out + 1), 0xDCC0);  // no alignment needed
  // The loads read bytes, never a wider word: the top bit stays unsigned.
  const std::uint8_t high[4] = {0xFF, 0xFE, 0x80, 0x01};
  EXPECT_EQ(LoadBe16(high), 0xFFFE);
  EXPECT_EQ(LoadBe32(high), 0xFFFE8001U);
}

TEST(BigEndian, LoadsNumbersOfAnySizeUpToEightBytes) {
  const std::uint8_t exponent[] = {0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  EXPECT_EQ(LoadBeUpTo64(exponent, 0), 0U);
  EXPECT_EQ(LoadBeUpTo64(exponent, 1), 1U);
  // The length bounds the read, not the array: 01 00 01 gives 1 * 65536 + 0 * 256 + 1 = 65537, and
  // the bytes after it are ignored.
  EXPECT_EQ(LoadBeUpTo64(exponent, 3), 65537U);
  EXPECT_EQ(LoadBeUpTo64(exponent, 8), 0x0100010203040506ULL);
}

TEST(BigEndian, AppendsSizesOfStructuresBeingBuilt) {
  // The leading 0x7F shows that sizes go behind what is already there; a size of 0 still takes its
  // two bytes.
  std::vector<std::uint8_t> out = {0x7F};
  AppendBe16(out, 0x0184);
  AppendBe16(out, 0);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x7F, 0x01, 0x84, 0x00, 0x00}));
}

// Handles of a kind whose closing is counted, through state of the traits,
// as a protocol's calls close theirs.
struct CountedTraits {
  using Handle = int;
  static Handle Invalid() noexcept { return -1; }
  static bool IsValid(Handle handle) noexcept { return handle >= 0; }
  bool Close(Handle handle) noexcept {
    // Recorded before the result is decided, so a close that fails is counted as well.
    closed->push_back(handle);
    return handle != 13;  // 13 fails to close
  }
  // The list belongs to the test and must outlive the owners that hold a handle, since they write
  // to it when destroyed. An empty owner may leave it null, because no close is made for an
  // invalid handle.
  std::vector<int>* closed = nullptr;
};

TEST(ScopedHandle, ClosesEachHandleOnceOnEveryWayOut) {
  std::vector<int> closed;
  using Owner = ScopedHandle<CountedTraits>;
  {
    Owner empty;
    EXPECT_FALSE(empty);
    Owner first(3, CountedTraits{&closed});
    EXPECT_TRUE(first);
    Owner moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(moved.get(), 3);
    Owner assigned(5, CountedTraits{&closed});
    assigned = std::move(moved);  // 5 is closed here
    EXPECT_EQ(closed, std::vector<int>{5});
    assigned.Reset(7);  // 3 is closed here
    EXPECT_EQ(closed, (std::vector<int>{5, 3}));
    Owner released(9, CountedTraits{&closed});
    EXPECT_EQ(released.release(), 9);
    // The throw leaves the block while the owner is alive, so 11 can reach the list only through
    // the destructor during unwinding.
    try {
      const Owner thrown(11, CountedTraits{&closed});
      throw 1;
    } catch (int) {
    }
    EXPECT_EQ(closed, (std::vector<int>{5, 3, 11}));
  }
  EXPECT_EQ(closed, (std::vector<int>{5, 3, 11, 7})) << "9 was released, the empty ones hold nothing";
  // Close says whether closing succeeded, and closes nothing twice.
  Owner failing(13, CountedTraits{&closed});
  // A failed close still empties the owner. The second call therefore has nothing to do and
  // reports success, and the list ends at five entries, 5, 3, 11, 7 and 13, without a second 13.
  EXPECT_FALSE(failing.Close());
  EXPECT_TRUE(failing.Close());
  EXPECT_EQ(closed.back(), 13);
  EXPECT_EQ(closed.size(), 5u);
}

TEST(ScopedHandle, NeitherNullNorInvalidHandleValueIsAWin32Handle) {
  EXPECT_FALSE(Win32HandleTraits::IsValid(nullptr));
  // This is INVALID_HANDLE_VALUE, which CreateFile returns on failure, while other Win32 calls
  // report failure with null; the traits have to refuse both.
  EXPECT_FALSE(Win32HandleTraits::IsValid(reinterpret_cast<void*>(static_cast<std::intptr_t>(-1))));
  EXPECT_TRUE(Win32HandleTraits::IsValid(reinterpret_cast<void*>(std::intptr_t{0x44})));
}

TEST(SecureWipe, ZeroesExactlyTheRange) {
  std::uint8_t buffer[32];
  std::memset(buffer, 0xAB, sizeof buffer);
  SecureWipe(buffer + 4, 24);
  // The range ends before byte 4 + 24 = 28, and the 0xAB left on both sides would show a wipe that
  // ran too far.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(buffer[i], (i >= 4 && i < 28) ? 0 : 0xAB) << i;
  SecureWipe(nullptr, 0);  // allowed
}

TEST(Cpuid, LeafZeroIsStableAcrossReads) {
  // On x86, leaf 0 gives the highest basic leaf and the vendor string. Leaf 1 would not do here,
  // as its EBX carries the APIC ID of the core that happened to run the read.
  const CpuidRegisters a = Cpuid(0);
  const CpuidRegisters b = ProcessorCpuid().Read(0);
  EXPECT_EQ(a.eax, b.eax);
  EXPECT_EQ(a.ebx, b.ebx);
  EXPECT_EQ(a.ecx, b.ecx);
  EXPECT_EQ(a.edx, b.edx);
#if defined(__i386__) || defined(__x86_64__) || defined(_M_IX86) || defined(_M_X64)
  EXPECT_GE(a.eax, 1U);  // every x86 processor since 1993 has leaf 1
#endif
}

// Answers leaf n as n + 1 in every register and counts the reads.
class CountingCpuid final : public CpuidReader {
 public:
  CpuidRegisters Read(std::uint32_t leaf) const override {
    ++reads;
    return {leaf + 1, leaf + 1, leaf + 1, leaf + 1};
  }
  // Mutable because Read is const in the interface, and the tests count through a const reader.
  mutable int reads = 0;
};

TEST(CachedCpuid, ReadsEachLeafOnceAndAnswersTheSame) {
  const CountingCpuid inner;
  const CachedCpuid cached(inner);
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t leaf : {0U, 1U, 0x40000000U, 0x40000003U}) EXPECT_EQ(cached.Read(leaf).ecx, leaf + 1);
  }
  // Three rounds over four leaves make twelve reads, of which just the first of each leaf may
  // reach the inner reader.
  EXPECT_EQ(inner.reads, 4);
}

TEST(CachedCpuid, LeavesBeyondItsSlotsAreReadThrough) {
  const CountingCpuid inner;
  const CachedCpuid cached(inner);
  for (std::uint32_t leaf = 0; leaf < 20; ++leaf) EXPECT_EQ(cached.Read(leaf).eax, leaf + 1);
  for (std::uint32_t leaf = 0; leaf < 20; ++leaf) EXPECT_EQ(cached.Read(leaf).eax, leaf + 1);
  // The first pass costs 20 inner reads. On the second, some leaves come from the cache and the
  // others are read again, so the total lies between 20 and 40 whatever the number of slots.
  EXPECT_GT(inner.reads, 20);
  EXPECT_LT(inner.reads, 40);
}

// The features the digest picks its AES routine by agree with the processor:
// every x86-64 processor has SSE2, and AES-NI is only used beside it.
TEST(ProcessorFeatures, AgreeWithTheProcessor) {
  const ProcessorFeatures features = ReadProcessorFeatures();
  // An implication: it fails just when aesNi is set without sse2.
  EXPECT_TRUE(!features.aesNi || features.sse2);
#if defined(__x86_64__) || defined(_M_X64)
  EXPECT_TRUE(features.sse2);
  // Bit 25 of ECX in leaf 1 is the processor's AES-NI flag, read here directly as an independent
  // check.
  EXPECT_EQ(features.aesNi, (Cpuid(1).ecx & (1U << 25)) != 0);
#endif
#if !defined(__aarch64__)
  EXPECT_FALSE(features.armAes);
#endif
}

struct Sample {
  std::uint8_t bytes[24];
  std::uint32_t word;
};

TEST(SecureBuffer, InPlaceValueIsZeroUntilFilledAndZeroAfterWipe) {
  SecureBuffer<Sample> sample;
  for (std::uint8_t b : sample.get().bytes) EXPECT_EQ(b, 0);
  std::memset(sample.get().bytes, 0x5A, sizeof sample.get().bytes);
  sample.get().word = 7;
  sample.Wipe();
  for (std::uint8_t b : sample.get().bytes) EXPECT_EQ(b, 0);
  EXPECT_EQ(sample.get().word, 0U);
}

TEST(SecureBuffer, HeapFormIsZeroFilledMovesAndReleases) {
  SecureBuffer<std::uint8_t[]> bytes(100);
  ASSERT_NE(bytes.data(), nullptr);
  EXPECT_EQ(bytes.size(), 100U);
  for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes.data()[i], 0) << i;
  std::memset(bytes.data(), 0xA5, bytes.size());
  bytes.Wipe();  // stays allocated, all zero
  ASSERT_NE(bytes.data(), nullptr);
  for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes.data()[i], 0) << i;

  const std::uint8_t* block = bytes.data();
  SecureBuffer<std::uint8_t[]> moved(std::move(bytes));
  EXPECT_EQ(moved.data(), block);
  EXPECT_EQ(moved.size(), 100U);
  EXPECT_EQ(bytes.data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(bytes.size(), 0U);

  moved.Release();
  EXPECT_EQ(moved.data(), nullptr);
  EXPECT_EQ(moved.size(), 0U);
  moved.Release();  // nothing left: allowed
  SecureBuffer<std::uint8_t[]> empty;
  EXPECT_EQ(empty.data(), nullptr);
}

TEST(SecureBuffer, ShrinkWipesTheTailAndKeepsTheStorage) {
  SecureBuffer<std::uint8_t[]> bytes(16);
  std::memset(bytes.data(), 0x3C, bytes.size());
  // Shrink keeps the block, so this pointer stays good until Release and can look at bytes that
  // size() no longer covers.
  const std::uint8_t* block = bytes.data();
  bytes.Shrink(20);  // larger: nothing changes
  EXPECT_EQ(bytes.size(), 16U);
  bytes.Shrink(5);
  EXPECT_EQ(bytes.data(), block);
  EXPECT_EQ(bytes.size(), 5U);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(block[i], 0x3C) << i;
  for (std::size_t i = 5; i < 16; ++i) EXPECT_EQ(block[i], 0) << i;  // still owned: readable here
  bytes.Shrink(0);
  EXPECT_EQ(bytes.size(), 0U);
  EXPECT_EQ(block[0], 0);
  bytes.Release();
  EXPECT_EQ(bytes.data(), nullptr);
}

TEST(SecureBuffer, AssignCopiesAndReplaces) {
  const std::uint32_t words[] = {1, 2, 3};
  SecureBuffer<std::uint32_t[]> buffer(1);
  buffer.Assign(words, 3);
  ASSERT_EQ(buffer.size(), 3U);
  EXPECT_EQ(std::vector<std::uint32_t>(buffer.data(), buffer.data() + 3), std::vector<std::uint32_t>({1, 2, 3}));
  // One word from the second element on, the value 2, replaces the three held before; nothing of
  // the longer content may remain visible.
  buffer.Assign(words + 1, 1);
  ASSERT_EQ(buffer.size(), 1U);
  EXPECT_EQ(buffer.data()[0], 2U);
  buffer.Assign(nullptr, 0);
  EXPECT_EQ(buffer.size(), 0U);
}

// The wiping allocator behind SecureString must carry a string through every
// reallocation (rebinding, copying, moving) like the standard one.
TEST(SecureString, GrowsCopiesAndMovesLikeAString) {
  SecureString text;
  // 200 characters outgrow the 32 reserved, so the text has to move to a larger block at least
  // once while it is being built.
  text.reserve(32);
  for (int i = 0; i < 200; ++i) text += static_cast<char>('a' + i % 26);
  ASSERT_EQ(text.size(), 200U);
  EXPECT_EQ(text.substr(0, 3), "abc");
  EXPECT_EQ(text[199], static_cast<char>('a' + 199 % 26));
  SecureString copy = text;
  EXPECT_EQ(copy, text);
  const SecureString moved = std::move(copy);
  EXPECT_EQ(moved, text);
  text.clear();
  text.shrink_to_fit();
  EXPECT_TRUE(text.empty());
  // The alphabet repeats every 26 characters, so the first match starts at 23, the position of x.
  // `text` was cleared just before, which shows that `moved` has characters of its own.
  EXPECT_EQ(moved.find("xyz"), 23U);
}

}  // namespace
}  // namespace machprint
