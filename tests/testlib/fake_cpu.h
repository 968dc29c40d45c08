#ifndef MACHPRINT_TESTS_TESTLIB_FAKE_CPU_H_
#define MACHPRINT_TESTS_TESTLIB_FAKE_CPU_H_

// CPUID for tests: a recorded leaf dump behind the platform's CpuidReader
// seam, and the dump of a processor on which the virtual-machine probe gives
// a chosen indicator.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

#include "base/little_endian.h"
#include "base/processor_id.h"
#include "collectors/vm_probe.h"

namespace machprint::testing {

using CpuidLeaves = std::map<std::uint32_t, CpuidRegisters>;

// A recorded CPUID dump: leaves not in the map read as zeros, as on a
// processor that does not know them. Counts the reads of the first few
// leaves asked for; can be made to throw. Reading allocates nothing, so the
// allocation-failure tests number only the library's allocations.
class RecordedCpuid final : public CpuidReader {
 public:
  explicit RecordedCpuid(CpuidLeaves leaves = {}) : leaves_(std::move(leaves)) {}

  CpuidRegisters Read(std::uint32_t leaf) const override {
    Count(leaf);
    if (throws) throw std::runtime_error("CPUID read failed");
    const auto found = leaves_.find(leaf);
    return found == leaves_.end() ? CpuidRegisters{} : found->second;
  }

  // How often `leaf` was read, and all reads together.
  int Reads(std::uint32_t leaf) const {
    for (const ReadCount& count : reads_) {
      if (count.times > 0 && count.leaf == leaf) return count.times;
    }
    return 0;
  }
  int Reads() const {
    int total = 0;
    for (const ReadCount& count : reads_) total += count.times;
    return total;
  }

  bool throws = false;

 private:
  struct ReadCount {
    std::uint32_t leaf = 0;
    int times = 0;
  };

  void Count(std::uint32_t leaf) const {
    for (ReadCount& count : reads_) {
      if (count.times == 0) count.leaf = leaf;
      if (count.leaf == leaf) {
        ++count.times;
        return;
      }
    }
  }

  CpuidLeaves leaves_;
  mutable std::array<ReadCount, 8> reads_{};
};

// `leaves` changed so that VmProbe gives `indicator` (a code of
// collectors/vm_probe.h): the hypervisor bit cleared for 0; otherwise set,
// with the hypervisor leaf naming the code's vendor (none for an unknown
// hypervisor) and announcing no Hyper-V feature leaf. Of leaves 0 and 1 only
// the parts the record keeps stay as given (all of leaf 0 on bare metal, the
// EAX of leaf 1), and on a virtual machine the record keeps neither.
inline CpuidLeaves LeavesIndicating(std::uint8_t indicator, CpuidLeaves leaves) {
  CpuidRegisters& feature = leaves[kCpuidFeatureLeaf];
  if (indicator == kVmNone) {
    feature.ecx &= ~kHypervisorPresentBit;
    return leaves;
  }
  CpuidRegisters& basic = leaves[kCpuidBasicLeaf];
  basic.eax = std::max(basic.eax, kCpuidFeatureLeaf);
  feature.ecx |= kHypervisorPresentBit;
  CpuidRegisters vendor{kCpuidHypervisorLeaf, 0, 0, 0};
  if (indicator != kVmUnknownHypervisor) {
    const auto known = std::find_if(std::begin(kVmVendors), std::end(kVmVendors),
                                    [indicator](const VmVendor& v) { return v.code == indicator; });
    if (known == std::end(kVmVendors)) throw std::invalid_argument("no vendor gives this indicator");
    std::uint8_t signature[12];
    std::memcpy(signature, known->signature, sizeof signature);
    vendor.ebx = LoadLe32(signature);
    vendor.ecx = LoadLe32(signature + 4);
    vendor.edx = LoadLe32(signature + 8);
  }
  leaves[kCpuidHypervisorLeaf] = vendor;
  return leaves;
}

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_FAKE_CPU_H_
