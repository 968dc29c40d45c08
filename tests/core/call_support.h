// Helpers shared by the GetHwid-core tests: the facts of a machine as plain
// data, one call over the fake platform made from them, and the record and
// identifier computed independently from the facts.
#ifndef MACHPRINT_TESTS_CORE_CALL_SUPPORT_H_
#define MACHPRINT_TESTS_CORE_CALL_SUPPORT_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "collectors/windows/inventory_protocol.h"  // kEFail, the Windows codes
#include "core/hardware_id.h"
#include "record/machine_record.h"
#include "testlib/fake_cpu.h"
#include "testlib/fake_platform.h"
#include "testlib/ocb_tag.h"

namespace machprint::testing_export {

// One inventory object: property name -> string value. A property that is
// not in the map is reported as missing.
using FakeObject = std::vector<std::pair<std::u16string, std::u16string>>;

struct FakeFacts {
  std::uint8_t indicator = 0;

  // Inventory.
  HResult locatorResult = kSOk;
  HResult connectResult = kSOk;
  std::vector<FakeObject> firmware;
  std::vector<FakeObject> disks;
  bool conversionThrows = false;  // the first value read cannot be converted

  // Host.
  std::uint32_t processors = 8;
  bool memoryKnown = true;
  std::uint64_t memoryBytes = 16ULL << 30;
  std::string computerName = "BUILD-HOST-07";
  std::string sidText = "S-1-5-21-3623811015-3361044348-30300820";  // empty: lookup fails
  std::map<std::uint32_t, CpuidRegisters> cpuid = {
      {0, {0x16, 0x756E6547, 0x6C65746E, 0x49656E69}},  // "GenuineIntel"
      {1, {0x000906EA, 0x11, 0x22, 0x33}},
  };  // the probe's leaves for `indicator` are added
  bool cpuidThrows = false;

  // Adapters, in list order.
  std::vector<AdapterInfo> adapters;
};

inline AdapterInfo Ethernet(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, std::uint8_t b4,
                            std::uint8_t b5, std::uint32_t type = 6) {
  return testing::Adapter({b0, b1, b2, b3, b4, b5}, type);
}

// A machine with one firmware object, one disk and two adapters.
inline FakeFacts TypicalMachine() {
  FakeFacts facts;
  facts.firmware = {{{u"Name", u"Default System BIOS"},
                     {u"Manufacturer", u"Example Firmware Inc."},
                     {u"SerialNumber", u"SN-0042"},
                     {u"Version", u"EXMPL - 1072009"}}};
  facts.disks = {{{u"Model", u"Example SSD 1TB"}, {u"SerialNumber", u"DSK-7781"}, {u"Size", u"1000202273280"}}};
  facts.adapters = {Ethernet(0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E), Ethernet(0x10, 0x00, 0x00, 0x00, 0x00, 0x01)};
  return facts;
}

// The facts as a platform hands them over: every value a text (or, with
// conversionThrows, the first value unconvertible, where a platform stops
// reading), the CPUID leaves telling the probe the indicator.
inline testing::PlatformFacts MachineOf(const FakeFacts& facts) {
  const auto narrow = [](const std::u16string& wide) {
    std::string out;
    for (char16_t c : wide) out.push_back(static_cast<char>(c));
    return out;
  };
  const auto value = [&](const FakeObject& object, const char16_t* property) {
    for (const auto& [name, text] : object) {
      if (name == property) return InventoryValue::Of(narrow(text));
    }
    return InventoryValue{};
  };
  testing::PlatformFacts out;
  InventoryFacts& inventory = out.inventory;
  inventory.connected = facts.locatorResult == kSOk && facts.connectResult == kSOk;
  if (inventory.connected) {
    inventory.firmwareQueried = true;
    inventory.disksQueried = true;
    for (const FakeObject& object : facts.firmware) {
      inventory.firmware.push_back({value(object, u"Name"), value(object, u"Manufacturer"),
                                    value(object, u"BuildNumber"), value(object, u"SerialNumber"),
                                    value(object, u"Version")});
    }
    for (const FakeObject& object : facts.disks) {
      inventory.disks.push_back({value(object, u"Model"), value(object, u"SerialNumber"), value(object, u"Size")});
    }
    if (facts.conversionThrows && !inventory.firmware.empty()) {
      inventory.firmware.resize(1);
      inventory.firmware[0] = {InventoryValue::Failing(kEFail), {}, {}, {}, {}};
      inventory.disksQueried = false;
      inventory.disks.clear();
    } else if (facts.conversionThrows && !inventory.disks.empty()) {
      inventory.disks.resize(1);
      inventory.disks[0] = {InventoryValue::Failing(kEFail), {}, {}};
    }
  }
  out.host.processorCount = facts.processors;
  if (facts.memoryKnown) out.host.physicalMemoryBytes = facts.memoryBytes;
  out.host.computerName = testing::ComputerNameField(facts.computerName);
  if (!facts.sidText.empty()) out.host.machineSid = facts.sidText;
  out.cpuid = testing::LeavesIndicating(facts.indicator, facts.cpuid);
  out.adapters.adapters = facts.adapters;
  return out;
}

// The one fake platform over the facts.
class FactsPlatform final : public testing::FakePlatform {
 public:
  explicit FactsPlatform(const FakeFacts& facts) : FakePlatform(MachineOf(facts)) { cpu().throws = facts.cpuidThrows; }

  // How often the call read CPUID `leaf`, and all leaves together.
  int CpuidReads(std::uint32_t leaf) const { return cpu().Reads(leaf); }
  int CpuidReads() const { return cpu().Reads(); }
};

using Id = std::array<std::uint8_t, 16>;
using Pair = std::array<std::uint8_t, 2>;

struct CallResult {
  bool ok = false;
  Pair status{};
  Id id{};
};

// One call with buffers prefilled with 0xCC.
inline CallResult Call(FactsPlatform& platform, RecordObserver* observer = nullptr) {
  CallResult result;
  result.status.fill(0xCC);
  result.id.fill(0xCC);
  result.ok = ComputeHardwareId(platform, result.status.data(), result.id.data(), observer);
  return result;
}

inline CallResult Call(const FakeFacts& facts) {
  FactsPlatform platform(facts);
  return Call(platform);
}

// The inventory text as the collectors compose it for these facts.
inline std::string ExpectedText(const FakeFacts& facts) {
  const auto narrow = [](const std::u16string& wide) {
    std::string out;
    for (char16_t c : wide) out.push_back(static_cast<char>(c));
    return out;
  };
  const auto entries = [&](const FakeObject& object,
                           std::initializer_list<std::pair<const char16_t*, const char*>> tags) {
    std::string out;
    for (const auto& [property, tag] : tags) {
      for (const auto& [name, value] : object) {
        if (name == property) out += tag + narrow(value) + "\n";
      }
    }
    return out;
  };
  std::string text = "@BIO";
  for (const FakeObject& object : facts.firmware) {
    text += entries(object, {{u"Name", "@NA"},
                             {u"Manufacturer", "@MA"},
                             {u"BuildNumber", "@BN"},
                             {u"SerialNumber", "@SN"},
                             {u"Version", "@VE"}});
  }
  for (const FakeObject& object : facts.disks) {
    text += "@DIS\n";
    if (facts.indicator == 0) {
      text += entries(object, {{u"Model", "@MO"}, {u"SerialNumber", "@DSN"}, {u"Size", "@SI"}});
    } else {
      text += entries(object, {{u"Model", "@MO"}, {u"SerialNumber", "@DSN"}});
    }
  }
  return text;
}

// The record built by hand from the facts, following the record layout.
// Returns the digested length.
inline std::size_t ExpectedRecord(const FakeFacts& facts, std::vector<std::uint8_t>& record) {
  record.assign(kRecordSize, 0);
  record[0] = 1;
  record[1] = facts.indicator;
  if (facts.indicator == 0) {
    StoreLe32(&record[4], facts.memoryKnown ? static_cast<std::uint32_t>(facts.memoryBytes >> 20) : 0);
    StoreLe32(&record[8], facts.processors);
    const auto leaf = [&](std::uint32_t n) {
      const auto found = facts.cpuid.find(n);
      return found == facts.cpuid.end() ? CpuidRegisters{} : found->second;
    };
    StoreLe32(&record[12], leaf(0).eax);
    StoreLe32(&record[16], leaf(0).ebx);
    StoreLe32(&record[20], leaf(0).ecx);
    StoreLe32(&record[24], leaf(0).edx);
    StoreLe32(&record[28], leaf(1).eax);
    // The fakes' adapters all pass the filters; used slots sort ascending by
    // the entry read as a little-endian number.
    std::vector<std::uint64_t> keys;
    for (const AdapterInfo& adapter : facts.adapters) {
      std::uint8_t entry[8] = {};
      std::memcpy(entry, adapter.address, 6);
      keys.push_back(LoadLe64(entry));
    }
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size() && i < kAdapterSlotCount; ++i) StoreLe64(&record[48 + 8 * i], keys[i]);
  }
  std::memcpy(&record[304], facts.computerName.data(), facts.computerName.size());
  std::memcpy(&record[320], facts.sidText.data(), facts.sidText.size());
  const std::string text = ExpectedText(facts);
  const std::size_t stored = std::min(text.size(), kTextFieldSize);
  std::memcpy(&record[384], text.data(), stored);
  return 384 + stored;
}

inline Id ExpectedId(const FakeFacts& facts) {
  std::vector<std::uint8_t> record;
  const std::size_t length = ExpectedRecord(facts, record);
  return testing::OcbTag(record.data(), length);
}

}  // namespace machprint::testing_export

#endif  // MACHPRINT_TESTS_CORE_CALL_SUPPORT_H_
