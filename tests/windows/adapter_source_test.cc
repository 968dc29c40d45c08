// The IP Helper adapter source: the real adapter list against the system's
// other adapter interface, and the walk's handling of the list's links.
#include "collectors/windows/windows_headers.h"

#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "collectors/collectors.h"
#include "collectors/windows/windows_adapter_source.h"
#include "record/machine_record.h"

namespace machprint::win {
namespace {

// Checks the adapter source in two ways: against the live system, and over hand-built lists whose
// links or stated size are wrong. A source hands each adapter to a visitor, which copies it and
// answers whether the walk goes on, so a test can compare the copies after the buffer is gone. For
// the live list, the copies are matched with what GetAdaptersAddresses returns, and then the
// collected record's table is matched with the copies. For the built lists, the number of visits
// shows where the walk ended.
class Collect final : public AdapterVisitor {
 public:
  explicit Collect(std::size_t stopAfter = SIZE_MAX) : stopAfter_(stopAfter) {}
  bool Visit(const AdapterInfo& adapter) override {
    seen.push_back(adapter);
    // The element is stored before the count is tested, so the one that ends the walk is still in
    // the list: with stopAfter 2 the second visit returns false and two are seen. SIZE_MAX in
    // effect never ends it.
    return seen.size() < stopAfter_;
  }
  std::vector<AdapterInfo> seen;

 private:
  std::size_t stopAfter_;
};

std::vector<AdapterInfo> ReadAdapters(WindowsAdapterSource& source) {
  std::uint32_t size = 0;
  // The call without a buffer only asks for the size. Any answer but overflow yields an empty
  // list, not a failure.
  if (source.GetAdaptersInfo(nullptr, size) != kErrorBufferOverflow) return {};
  EXPECT_GT(size, 0u);
  // Whole 64-bit words keep the buffer aligned for the structures' pointers; a size of 641 bytes
  // takes 81 words, or 648 bytes.
  std::vector<std::uint64_t> buffer((size + 7) / 8);
  EXPECT_EQ(source.GetAdaptersInfo(buffer.data(), size), kErrorSuccess);
  Collect collect;
  source.WalkAdapters(buffer.data(), size, collect);
  return collect.seen;
}

TEST(WindowsAdapterSourceTest, WalksTheListTheSystemReports) {
  WindowsAdapterSource source;
  const std::vector<AdapterInfo> adapters = ReadAdapters(source);

  ULONG size = 0;
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
  std::vector<std::uint64_t> buffer((size + 7) / 8);
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size),
            static_cast<ULONG>(ERROR_SUCCESS));
  // These pointers lead into buffer, which must stay alive and unresized while they are used.
  std::vector<const IP_ADAPTER_ADDRESSES*> others;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    others.push_back(a);
  }

  // Every element the walk delivers is an adapter the system also lists
  // through its other interface, with the same address and type.
  for (const AdapterInfo& adapter : adapters) {
    // PhysicalAddress holds 8 bytes, so this bound must be fatal: the memcmp below reads
    // addressLength bytes.
    ASSERT_LE(adapter.addressLength, 8u);
    bool matched = false;
    for (const IP_ADAPTER_ADDRESSES* other : others) {
      matched |= other->PhysicalAddressLength == adapter.addressLength && other->IfType == adapter.type &&
                 std::memcmp(other->PhysicalAddress, adapter.address, adapter.addressLength) == 0;
    }
    EXPECT_TRUE(matched) << "type " << adapter.type << " length " << adapter.addressLength;
  }

  // The collector over this source stores only addresses from the list.
  MachineRecord record;
  // Slots left unwritten must read as zero, since the loop below takes an all-zero entry as empty.
  ZeroFillRecord(record);
  CollectAdapterTable(ReadAdapterFacts(source), record);
  for (std::size_t slot = 0; slot < kAdapterSlotCount; ++slot) {
    const std::uint8_t* entry = record.at(kAdapterTableOffset + slot * kAdapterEntrySize);
    static const std::uint8_t kZero[kAdapterEntrySize] = {};
    if (std::memcmp(entry, kZero, sizeof(kZero)) == 0) continue;
    bool listed = false;
    for (const AdapterInfo& adapter : adapters) {
      // An entry begins with the address, and only adapters with six-byte addresses can account
      // for it.
      listed |= adapter.addressLength == 6 && std::memcmp(adapter.address, entry, 6) == 0;
    }
    EXPECT_TRUE(listed) << "slot " << slot;
  }
}

// A list of IP_ADAPTER_INFO elements in one buffer, linked in order, whose
// links a case may then bend.
struct WalkCase {
  const char* name;
  std::size_t elements;
  std::size_t bufferElements;  // the size the walk is told, in elements
  // Null leaves the list well linked; outside is an element that lies apart from the list's
  // storage.
  std::function<void(std::vector<IP_ADAPTER_INFO>&, IP_ADAPTER_INFO& outside)> bend;
  std::size_t stopAfter;
  std::size_t expectedVisits;
};

class AdapterWalkTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(AdapterWalkTest, FollowsNextOnlyInsideTheBuffer) {
  const WalkCase& c = GetParam();
  std::vector<IP_ADAPTER_INFO> list(c.elements);
  std::memset(list.data(), 0, list.size() * sizeof(IP_ADAPTER_INFO));
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].AddressLength = 6;
    list[i].Address[0] = 0x02;
    // The last address byte carries the position, counted from 1, so the checks below also prove
    // the order of the visits.
    list[i].Address[5] = static_cast<BYTE>(i + 1);
    list[i].Type = MIB_IF_TYPE_ETHERNET;
    list[i].Next = i + 1 < list.size() ? &list[i + 1] : nullptr;
  }
  IP_ADAPTER_INFO outside = {};
  if (c.bend) c.bend(list, outside);

  WindowsAdapterSource source;
  Collect collect(c.stopAfter);
  // The size comes from bufferElements, not from the list, so a case can state less than is really
  // allocated.
  source.WalkAdapters(list.data(), static_cast<std::uint32_t>(c.bufferElements * sizeof(IP_ADAPTER_INFO)), collect);
  ASSERT_EQ(collect.seen.size(), c.expectedVisits);
  for (std::size_t i = 0; i < collect.seen.size(); ++i) {
    EXPECT_EQ(collect.seen[i].addressLength, 6u);
    EXPECT_EQ(collect.seen[i].address[5], (i % c.elements) + 1);
    EXPECT_EQ(collect.seen[i].type, 6u);
  }
}

// The vector really holds the element beyond the reported size, so reading it would not crash;
// only the count of 2 tells. In the circular case the visitor never stops the walk, so the walk
// itself must end after 3.
INSTANTIATE_TEST_SUITE_P(
    Lists, AdapterWalkTest,
    ::testing::Values(
        WalkCase{"WholeList", 3, 3, nullptr, SIZE_MAX, 3}, WalkCase{"VisitorEndsTheWalk", 3, 3, nullptr, 2, 2},
        WalkCase{"LinkLeavesTheBuffer", 3, 3,
                 [](std::vector<IP_ADAPTER_INFO>& l, IP_ADAPTER_INFO& outside) { l[1].Next = &outside; }, SIZE_MAX, 2},
        WalkCase{"ElementBeyondTheReportedSize", 3, 2, nullptr, SIZE_MAX, 2},
        WalkCase{"LinkIntoTheMiddleOfAnElement", 3, 3,
                 [](std::vector<IP_ADAPTER_INFO>& l, IP_ADAPTER_INFO&) {
                   // One byte past the start of the second element is inside the buffer but is not
                   // where an element begins, so only the first is visited.
                   l[0].Next = reinterpret_cast<IP_ADAPTER_INFO*>(reinterpret_cast<char*>(&l[1]) + 1);
                 },
                 SIZE_MAX, 1},
        WalkCase{"LinkBackToTheStart", 3, 3,
                 [](std::vector<IP_ADAPTER_INFO>& l, IP_ADAPTER_INFO&) { l[2].Next = &l[0]; }, SIZE_MAX, 3},
        WalkCase{"BufferTooSmallForOneElement", 1, 0, nullptr, SIZE_MAX, 0}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(AdapterWalkTest, NoBufferVisitsNothing) {
  WindowsAdapterSource source;
  Collect collect;
  source.WalkAdapters(nullptr, 0, collect);
  EXPECT_TRUE(collect.seen.empty());
}

}  // namespace
}  // namespace machprint::win
