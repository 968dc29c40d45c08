#include "record/machine_record.h"

#include <cstring>

namespace machprint {

void ZeroFillRecord(MachineRecord& record) noexcept { std::memset(record.bytes, 0, kRecordSize); }

std::size_t StoreInventoryText(MachineRecord& record, std::string_view text) noexcept {
  std::uint8_t* field = record.at(kTextFieldOffset);
  if (text.size() < kTextFieldSize) {
    std::memcpy(field, text.data(), text.size());
    field[text.size()] = 0;
    return text.size();
  }
  std::memcpy(field, text.data(), kTextFieldSize);
  return kTextFieldSize;
}

void ClearVirtualMachineFacts(MachineRecord& record) noexcept {
  // Bytes 4 to 43 (memory, processors, CPUID) and 48 to 303 (adapters); the
  // reserved bytes 44 to 47 between them are zero in every record anyway.
  std::memset(record.at(kMemoryMibOffset), 0, kReserved2Offset - kMemoryMibOffset);
  std::memset(record.at(kAdapterTableOffset), 0, kAdapterSlotCount * kAdapterEntrySize);
}

void CopyStatus(MachineRecord& record, const std::uint8_t status[2]) noexcept {
  record.bytes[kStatusCopyOffset] = status[0];
  record.bytes[kIndicatorCopyOffset] = status[1];
}

}  // namespace machprint
