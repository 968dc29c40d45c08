// Memory, processors, CPUID, computer name and the machine SID text.
//
// Every field is written in place with the little-endian store helpers. No
// failure here ends the call: a fact that cannot be had leaves its field zero.
// Only an exception from the source (memory exhausted in a Linux source)
// leaves early, releasing the lookup buffers on the way.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "base/little_endian.h"
#include "collectors/collectors.h"
#include "collectors/host_source.h"

namespace machprint {
namespace {

// Total physical memory in MiB: the remainder of the shift is dropped and only
// the low 32 bits are kept (2^52 bytes and more wrap around).
std::uint32_t MemoryMib(HostSource& source) {
  std::uint64_t bytes = 0;
  if (!source.TotalPhysicalMemory(bytes)) return 0;
  return static_cast<std::uint32_t>(bytes >> 20);
}

// The text form of the SID that the local account lookup gives for `name`,
// stored with its terminator when it has fewer than 64 characters. The
// two-step lookup is the platform's size query followed by the real one; a
// text that does not fit is not cut short but left out.
void StoreMachineSid(HostSource& source, const char* name, std::uint8_t* field) {
  std::uint32_t sidSize = 0;
  std::uint32_t domainSize = 0;
  if (source.LookupAccountName(name, nullptr, sidSize, nullptr, domainSize)) return;
  if (source.LastError() != kErrorInsufficientBuffer) return;
  if (sidSize == 0) return;
  if (domainSize == 0) return;

  // Exactly the reported sizes, zero-filled. Running out of memory here is a
  // failed lookup like any other: the field stays zero and collection goes on.
  // Declared domain first so the SID buffer is released first.
  std::unique_ptr<char[]> domain(new (std::nothrow) char[domainSize]());
  if (!domain) return;
  std::unique_ptr<std::uint8_t[]> sid(new (std::nothrow) std::uint8_t[sidSize]());
  if (!sid) return;

  if (!source.LookupAccountName(name, sid.get(), sidSize, domain.get(), domainSize)) return;

  char* text = nullptr;
  if (!source.ConvertSidToString(sid.get(), text)) return;
  if (text == nullptr) return;
  std::size_t length = 0;
  while (length < kMachineSidSize && text[length] != '\0') ++length;
  if (length < kMachineSidSize) std::memcpy(field, text, length + 1);
  source.FreeSidText(text);
}

}  // namespace

void CollectHostFacts(HostSource& source, const CpuidReader& cpu, MachineRecord& record) {
  StoreLe32(record.at(kProcessorCountOffset), source.NumberOfProcessors());
  StoreLe32(record.at(kMemoryMibOffset), MemoryMib(source));

  // The name is written straight into its field and then read back as the
  // account name. The last byte is forced to zero so that the lookup never
  // reads past the field, whatever the source left there; a name that fits
  // (15 characters and the terminator) is unaffected.
  char* name = reinterpret_cast<char*>(record.at(kComputerNameOffset));
  source.ComputerName(name);
  name[kComputerNameSize - 1] = '\0';

  StoreMachineSid(source, name, record.at(kMachineSidOffset));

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
