// The filtered, sorted table of network hardware addresses.
//
// The filters and the sort are pure functions of their inputs so that tests
// and fuzzers can drive them without a platform list.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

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

// Fills slots in list order until 32 are taken.
class TableFiller final : public AdapterVisitor {
 public:
  explicit TableFiller(MachineRecord& record) noexcept : record_(record) {}

  bool Visit(const AdapterInfo& adapter) override {
    if (count_ == kAdapterSlotCount) return false;  // the rest are not looked at
    if (!AcceptAdapter(adapter)) return true;
    std::uint8_t* slot = record_.at(kAdapterTableOffset + count_ * kAdapterEntrySize);
    std::memcpy(slot, adapter.address, kHardwareAddressLength);
    slot[6] = 0;
    slot[7] = 0;
    ++count_;
    return true;
  }

  std::size_t count() const noexcept { return count_; }

 private:
  MachineRecord& record_;
  std::size_t count_ = 0;
};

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

void CollectAdapterTable(AdapterSource& source, MachineRecord& record) {
  // Size query with no buffer, then one buffer of exactly the reported size.
  // A reported size of zero gives no buffer: there would be no list to walk.
  std::uint32_t size = 0;
  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint32_t bufferSize = 0;
  if (source.GetAdaptersInfo(nullptr, size) == kErrorBufferOverflow && size != 0) {
    buffer.reset(new (std::nothrow) std::uint8_t[size]);
    if (buffer) bufferSize = size;
  }

  // The list query is made in every case, with or without a buffer. There is
  // no retry when the list grew in between.
  const std::uint32_t result = source.GetAdaptersInfo(buffer.get(), size);
  std::size_t count = 0;
  if (result == kErrorSuccess && buffer) {
    TableFiller filler(record);
    // The walk gets the size that was allocated, not whatever the query wrote
    // back into `size`.
    source.WalkAdapters(buffer.get(), bufferSize, filler);
    count = filler.count();
  }
  buffer.reset();

  SortAdapterTable(record, count);
}

}  // namespace machprint
