// The machine the reliability tests run on, as the facts a platform hands
// over: a firmware object with a null value, two fixed disks with sizes (one
// with an empty serial number), a text with non-ASCII characters, a SID and
// a few adapters, two of them filtered out. One testing::FakePlatform per
// call.
#ifndef MACHPRINT_TESTS_RELIABILITY_MACHINE_FACTS_H_
#define MACHPRINT_TESTS_RELIABILITY_MACHINE_FACTS_H_

#include <cstdint>

#include "testlib/fake_cpu.h"
#include "testlib/fake_platform.h"

namespace machprint::reliability {

inline InventoryFacts MachineInventory() {
  using V = InventoryValue;
  InventoryFacts facts;
  facts.connected = true;
  facts.firmwareQueried = true;
  facts.firmware = {{V::Of("Default System BIOS"), V::Of("Fabricant \xC3\xA9l\xC3\xA9gant"), V::Null(),
                     V::Of("SN-0042"), V::Of("EXMPL - 1072009")}};
  facts.disksQueried = true;
  facts.disks = {{V::Of("Example SSD 1TB"), V::Of("DSK-7781"), V::Of("1000202273280")},
                 {V::Of("Spare HDD"), V::Of(""), V::Of("500107862016")}};
  return facts;
}

inline HostFacts MachineHost() {
  HostFacts host;
  host.processorCount = 4;
  host.physicalMemoryBytes = 8589934592ULL;
  host.computerName = testing::ComputerNameField("BUILD-HOST-07");
  host.machineSid = "S-1-5-21-1-2-3";
  return host;
}

inline AdapterFacts MachineAdapters() {
  using testing::Adapter;
  return {{Adapter({0x3C, 0x4D, 0x5E, 0x00, 0x1A, 0x2B}),
           Adapter({0x00, 0x55, 0x56, 0x01, 0x02, 0x03}),      // filtered out
           Adapter({0x10, 0x00, 0x00, 0x00, 0x00, 0x01}, 71),  // filtered out
           Adapter({0x02, 0x00, 0x4C, 0x4F, 0x4F, 0x50}, 15)}};
}

// The whole machine, its CPUID telling the probe `indicator`.
inline testing::PlatformFacts MachineFacts(std::uint8_t indicator) {
  testing::PlatformFacts facts;
  facts.cpuid = testing::LeavesIndicating(
      indicator, {{0, {0x16, 0x756E6547, 0x6C65746E, 0x49656E69}}, {1, {0x000906EA, 0x11, 0x22, 0x33}}});
  facts.inventory = MachineInventory();
  facts.host = MachineHost();
  facts.adapters = MachineAdapters();
  return facts;
}

}  // namespace machprint::reliability

#endif  // MACHPRINT_TESTS_RELIABILITY_MACHINE_FACTS_H_
