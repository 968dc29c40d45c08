// Memory, processors, CPUID, computer name and the machine SID text.
//
// Every field is written in place with the little-endian store helpers. A
// fact the system does not have leaves its field zero; nothing here fails.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/little_endian.h"
#include "collectors/collectors.h"

namespace machprint {
namespace {

// Total physical memory in MiB: the remainder of the shift is dropped and only
// the low 32 bits are kept (2^52 bytes and more wrap around).
std::uint32_t MemoryMib(const HostFacts& facts) noexcept {
  if (!facts.physicalMemoryBytes) return 0;
  return static_cast<std::uint32_t>(*facts.physicalMemoryBytes >> 20);
}

// The SID text with its terminator when it has fewer than 64 characters. A
// text that does not fit is not cut short but left out. The text is taken
// up to its first zero character, as the terminated string it stands for.
void StoreMachineSid(const HostFacts& facts, std::uint8_t* field) noexcept {
  if (!facts.machineSid) return;
  const std::string& text = *facts.machineSid;
  const std::size_t length = std::min(text.size(), std::strlen(text.c_str()));
  if (length < kMachineSidSize) std::memcpy(field, text.c_str(), length + 1);
}

}  // namespace

void CollectHostFacts(const HostFacts& facts, const CpuidReader& cpu, MachineRecord& record) {
  StoreLe32(record.at(kProcessorCountOffset), facts.processorCount);
  StoreLe32(record.at(kMemoryMibOffset), MemoryMib(facts));

  // The name as the field got it, with the last byte forced to zero: the
  // field always holds a terminated name, and a name that fits (15
  // characters and the terminator) is unaffected.
  std::memcpy(record.at(kComputerNameOffset), facts.computerName.data(), kComputerNameSize);
  record.bytes[kComputerNameOffset + kComputerNameSize - 1] = 0;

  StoreMachineSid(facts, record.at(kMachineSidOffset));

  // Leaf 0 in register order EAX, EBX, ECX, EDX, which is not the order of
  // the vendor text (EBX, EDX, ECX). Leaf 1 is read whatever leaf 0 reports as
  // the highest leaf; only its EAX (the processor signature) is kept, since
  // EBX holds the APIC id of whichever processor ran the instruction.
  const CpuidRegisters leaf0 = cpu.Read(0);
  StoreLe32(record.at(kCpuidLeaf0Offset + 0), leaf0.eax);
  StoreLe32(record.at(kCpuidLeaf0Offset + 4), leaf0.ebx);
  StoreLe32(record.at(kCpuidLeaf0Offset + 8), leaf0.ecx);
  StoreLe32(record.at(kCpuidLeaf0Offset + 12), leaf0.edx);
  const CpuidRegisters leaf1 = cpu.Read(1);
  StoreLe32(record.at(kCpuidLeaf1Offset + 0), leaf1.eax);
  StoreLe32(record.at(kCpuidLeaf1Offset + 4), 0);
  StoreLe32(record.at(kCpuidLeaf1Offset + 8), 0);
  StoreLe32(record.at(kCpuidLeaf1Offset + 12), 0);
}

}  // namespace machprint
