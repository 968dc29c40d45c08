#ifndef MACHPRINT_RECORD_MACHINE_RECORD_H_
#define MACHPRINT_RECORD_MACHINE_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace machprint {

// The fixed 8576-byte record whose keyed digest is the identifier. Its layout
// is a format: every offset, width and zero byte below decides identifiers.
// Integers are little-endian; texts are one byte per character, zero-padded.
inline constexpr std::size_t kRecordSize = 8576;
inline constexpr std::size_t kHeaderSize = 384;
inline constexpr std::size_t kTextFieldSize = 8192;

inline constexpr std::size_t kStatusCopyOffset = 0;  // the unmasked status pair
inline constexpr std::size_t kStatusCopySize = 2;
inline constexpr std::size_t kIndicatorCopyOffset = kStatusCopyOffset + 1;  // its indicator byte
inline constexpr std::size_t kReserved1Offset = 2;                          // always zero
inline constexpr std::size_t kReserved1Size = 2;
inline constexpr std::size_t kMemoryMibOffset = 4;  // u32
inline constexpr std::size_t kMemoryMibSize = 4;
inline constexpr std::size_t kProcessorCountOffset = 8;  // u32
inline constexpr std::size_t kProcessorCountSize = 4;
inline constexpr std::size_t kCpuidLeaf0Offset = 12;  // 4 x u32: EAX EBX ECX EDX
inline constexpr std::size_t kCpuidLeaf1Offset = 28;  // 4 x u32: EAX, 0, 0, 0
inline constexpr std::size_t kCpuidLeafSize = 16;
inline constexpr std::size_t kReserved2Offset = 44;  // always zero
inline constexpr std::size_t kReserved2Size = 4;
inline constexpr std::size_t kAdapterTableOffset = 48;  // 32 x 8 bytes
inline constexpr std::size_t kAdapterSlotCount = 32;
inline constexpr std::size_t kAdapterEntrySize = 8;
inline constexpr std::size_t kComputerNameOffset = 304;
inline constexpr std::size_t kComputerNameSize = 16;
inline constexpr std::size_t kMachineSidOffset = 320;
inline constexpr std::size_t kMachineSidSize = 64;
inline constexpr std::size_t kTextFieldOffset = 384;

static_assert(kHeaderSize + kTextFieldSize == kRecordSize);
static_assert(kStatusCopyOffset + kStatusCopySize == kReserved1Offset);
static_assert(kReserved1Offset + kReserved1Size == kMemoryMibOffset);
static_assert(kMemoryMibOffset + kMemoryMibSize == kProcessorCountOffset);
static_assert(kProcessorCountOffset + kProcessorCountSize == kCpuidLeaf0Offset);
static_assert(kCpuidLeaf0Offset + kCpuidLeafSize == kCpuidLeaf1Offset);
static_assert(kCpuidLeaf1Offset + kCpuidLeafSize == kReserved2Offset);
static_assert(kReserved2Offset + kReserved2Size == kAdapterTableOffset);
static_assert(kAdapterTableOffset + kAdapterSlotCount * kAdapterEntrySize == kComputerNameOffset);
static_assert(kComputerNameOffset + kComputerNameSize == kMachineSidOffset);
static_assert(kMachineSidOffset + kMachineSidSize == kTextFieldOffset);
static_assert(kTextFieldOffset == kHeaderSize);

// A plain byte block; fields are written in place with the little-endian
// store helpers, never by copying structs.
struct MachineRecord {
  std::uint8_t bytes[kRecordSize];

  std::uint8_t* at(std::size_t offset) noexcept { return bytes + offset; }
  const std::uint8_t* at(std::size_t offset) const noexcept { return bytes + offset; }
};
static_assert(sizeof(MachineRecord) == kRecordSize);

// Sets all 8576 bytes to zero (plain fill, before the collectors run).
void ZeroFillRecord(MachineRecord& record) noexcept;

// Copies the inventory text into the text field and returns the stored length
// S (0 to 8192). A text shorter than the field is followed by one zero byte;
// a longer one is cut to exactly 8192 bytes with no terminator. Nothing is
// written outside the record.
std::size_t StoreInventoryText(MachineRecord& record, std::string_view text) noexcept;

// Zeroes the machine-specific header fields on a virtual machine: memory,
// processor count, both CPUID blocks and the adapter table (bytes 4 to 303).
// Status copy, computer name, machine SID and text field are kept.
void ClearVirtualMachineFacts(MachineRecord& record) noexcept;

// Writes the unmasked status pair into the record's first two bytes.
void CopyStatus(MachineRecord& record, const std::uint8_t status[2]) noexcept;

// The number of record bytes the digest covers for a stored text length S.
constexpr std::size_t DigestedLength(std::size_t storedTextLength) noexcept { return kHeaderSize + storedTextLength; }

}  // namespace machprint

#endif  // MACHPRINT_RECORD_MACHINE_RECORD_H_
