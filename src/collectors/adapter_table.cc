// The filtered, sorted table of network hardware addresses.
//
// A pure function of the adapter list: the filters, the first 32 accepted
// in list order, and the sort.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/little_endian.h"
#include "collectors/collectors.h"

namespace machprint {
namespace {

constexpr std::uint32_t kHardwareAddressLength = 6;

// IANA interface types that the platform's MIB_IF_TYPE_* values follow.
constexpr std::uint32_t kTypeEthernet = 6;
constexpr std::uint32_t kTypeTokenRing = 9;
constexpr std::uint32_t kTypeFddi = 15;

// Reads an entry as a signed 64-bit little-endian key. Bytes 6 and 7 of an
// entry are zero, so the key is the address as a 48-bit number whose most
// significant byte is address byte 5.
std::int64_t EntryKey(const std::uint8_t* entry) noexcept { return static_cast<std::int64_t>(LoadLe64(entry)); }

}  // namespace

bool AcceptAdapter(const AdapterInfo& adapter) noexcept {
  if (adapter.addressLength != kHardwareAddressLength) return false;
  const std::uint8_t* address = adapter.address;
  if (address[0] == 0x00) {
    if (address[1] == 0xFF) return false;
    if (address[1] == 0x00 && address[2] == 0x00 && address[3] == 0x00 && address[4] == 0x00 && address[5] == 0x00) {
      return false;
    }
    if (address[1] == 0x55 && address[2] == 0x56) return false;
  }
  return adapter.type == kTypeEthernet || adapter.type == kTypeTokenRing || adapter.type == kTypeFddi;
}

void SortAdapterTable(MachineRecord& record, std::size_t count) noexcept {
  if (count > kAdapterSlotCount) count = kAdapterSlotCount;
  std::uint8_t* table = record.at(kAdapterTableOffset);
  // Exactly `count` full exchange passes, none skipped or shortened; equal
  // keys are never exchanged.
  for (std::size_t pass = 0; pass < count; ++pass) {
    for (std::size_t i = 0; i + 1 < count; ++i) {
      std::uint8_t* first = table + i * kAdapterEntrySize;
      std::uint8_t* second = first + kAdapterEntrySize;
      if (EntryKey(first) > EntryKey(second)) {
        std::uint8_t held[kAdapterEntrySize];
        std::memcpy(held, first, kAdapterEntrySize);
        std::memcpy(first, second, kAdapterEntrySize);
        std::memcpy(second, held, kAdapterEntrySize);
      }
    }
  }
}

void CollectAdapterTable(const AdapterFacts& facts, MachineRecord& record) noexcept {
  std::size_t count = 0;
  for (const AdapterInfo& adapter : facts.adapters) {
    if (count == kAdapterSlotCount) break;  // the rest are not looked at
    if (!AcceptAdapter(adapter)) continue;
    std::uint8_t* slot = record.at(kAdapterTableOffset + count * kAdapterEntrySize);
    std::memcpy(slot, adapter.address, kHardwareAddressLength);
    slot[6] = 0;
    slot[7] = 0;
    ++count;
  }
  SortAdapterTable(record, count);
}

}  // namespace machprint
