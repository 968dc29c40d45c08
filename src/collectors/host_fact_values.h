#ifndef MACHPRINT_COLLECTORS_HOST_FACT_VALUES_H_
#define MACHPRINT_COLLECTORS_HOST_FACT_VALUES_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "record/machine_record.h"

namespace machprint {

// The host identity facts as a system hands them over. CPUID is not among
// them: it comes through the platform's CpuidReader.
struct HostFacts {
  // The number of logical processors the system reports.
  std::uint32_t processorCount = 0;
  // Total physical memory in bytes; absent when the system does not say.
  std::optional<std::uint64_t> physicalMemoryBytes;
  // The record's 16-byte computer-name field as the name call leaves it:
  // zero where nothing was written, and not necessarily terminated.
  std::array<char, kComputerNameSize> computerName{};
  // The text form of the machine's security identifier, without its
  // terminator; absent when the system gives none.
  std::optional<std::string> machineSid;
};

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_HOST_FACT_VALUES_H_
