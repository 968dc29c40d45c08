// The machine the reliability tests run on: recording fake sources with a
// firmware object, two fixed disks, a SID and a few adapters, a text with
// non-ASCII characters and a property of another type, so that every
// operation of the three sources is reached in one call. One
// testing::FakePlatform per call.
#ifndef MACHPRINT_TESTS_RELIABILITY_MACHINE_FACTS_H_
#define MACHPRINT_TESTS_RELIABILITY_MACHINE_FACTS_H_

#include <cstdint>

#include "testlib/fake_cpu.h"
#include "testlib/fake_platform.h"

namespace machprint::reliability {

using testing::Adapter;
using testing::FakeAdapterData;
using testing::FakeHostData;
using testing::FakeInventoryData;
using testing::FakeObject;

inline FakeInventoryData MachineInventory() {
  using testing::NonString;
  using testing::Null;
  using testing::Text;
  FakeObject bios{{{u"Name", Text(u"Default System BIOS")},
                   {u"Manufacturer", Text(u"Fabricant \u00e9l\u00e9gant")},
                   {u"BuildNumber", Null()},
                   {u"SerialNumber", Text(u"SN-0042")},
                   {u"Version", Text(u"EXMPL - 1072009")}}};
  FakeObject disk0{{{u"Model", Text(u"Example SSD 1TB")},
                    {u"SerialNumber", Text(u"DSK-7781")},
                    {u"Size", NonString(u"1000202273280")}}};
  FakeObject disk1{
      {{u"Model", Text(u"Spare HDD")}, {u"SerialNumber", Text(u"")}, {u"Size", NonString(u"500107862016")}}};
  return FakeInventoryData::Of({bios}, {disk0, disk1});
}

// The host of the machine, its CPUID telling the probe `indicator`.
inline FakeHostData MachineHost(std::uint8_t indicator) {
  FakeHostData host;
  host.computerName = "BUILD-HOST-07";
  host.domain = "BUILD-HOST-07";
  host.firstLookup = {false, kErrorInsufficientBuffer, 24, 14};
  host.secondLookup = {true, 0, 24, 13};
  host.cpuid = testing::LeavesIndicating(
      indicator, {{0, {0x16, 0x756E6547, 0x6C65746E, 0x49656E69}}, {1, {0x000906EA, 0x11, 0x22, 0x33}}});
  return host;
}

inline FakeAdapterData MachineAdapters() {
  return FakeAdapterData::Of({Adapter({0x3C, 0x4D, 0x5E, 0x00, 0x1A, 0x2B}),
                              Adapter({0x00, 0x55, 0x56, 0x01, 0x02, 0x03}),      // filtered out
                              Adapter({0x10, 0x00, 0x00, 0x00, 0x00, 0x01}, 71),  // filtered out
                              Adapter({0x02, 0x00, 0x4C, 0x4F, 0x4F, 0x50}, 15)});
}

// The whole machine, its CPUID telling the probe `indicator`.
inline testing::FakeMachine MachineFacts(std::uint8_t indicator) {
  return {MachineInventory(), MachineHost(indicator), MachineAdapters()};
}

}  // namespace machprint::reliability

#endif  // MACHPRINT_TESTS_RELIABILITY_MACHINE_FACTS_H_
