// The Linux sources on in-memory trees: the inventory as facts, the host and
// adapter sources held to the protocols of the system calls they stand in
// for.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/linux/linux_adapter_source.h"
#include "collectors/linux/linux_host_source.h"
#include "collectors/linux/linux_inventory_source.h"
#include "linux/memory_file_system.h"

namespace machprint {
namespace {

using testing::MemoryFileSystem;
using namespace std::string_literals;

// --- Inventory --------------------------------------------------------------

// A value as the tests compare it: null as no value, text as the text.
std::optional<std::string> ValueOf(const InventoryValue& value) {
  EXPECT_TRUE(value.kind == InventoryValue::Kind::Null || value.kind == InventoryValue::Kind::Text);
  if (value.kind != InventoryValue::Kind::Text) return std::nullopt;
  return value.text;
}

class InventoryFactsTest : public ::testing::Test {
 protected:
  InventoryFactsTest() {
    fs_.AddFile("sys/class/dmi/id/bios_version", "1.2.3\n");
    fs_.AddFile("sys/class/dmi/id/bios_vendor", "\n");  // present but empty
    fs_.AddUnreadable("sys/class/dmi/id/product_serial");
  }

  MemoryFileSystem fs_;
};

TEST_F(InventoryFactsTest, ConnectsOnlyWithSysfs) {
  EXPECT_TRUE(ReadSysfsInventory(fs_).connected);

  MemoryFileSystem bare;
  bare.AddFile("proc/meminfo", "MemTotal: 1 kB\n");
  const InventoryFacts none = ReadSysfsInventory(bare);
  EXPECT_FALSE(none.connected);
  EXPECT_FALSE(none.firmwareQueried);
  EXPECT_TRUE(none.firmware.empty());
  EXPECT_TRUE(none.disks.empty());
}

TEST_F(InventoryFactsTest, FirmwareValuesAreTextNullOrAbsent) {
  fs_.AddDirectory("sys/block");
  const InventoryFacts facts = ReadSysfsInventory(fs_);
  ASSERT_TRUE(facts.firmwareQueried);
  ASSERT_EQ(facts.firmware.size(), 1u);
  const FirmwareObject& bios = facts.firmware[0];
  EXPECT_EQ(bios.name.kind, InventoryValue::Kind::Text);
  EXPECT_EQ(bios.name.text, "1.2.3");
  EXPECT_EQ(bios.manufacturer.kind, InventoryValue::Kind::Text);
  EXPECT_EQ(bios.manufacturer.text, "");
  // Not supplied, whether readable or not: the system serial and the ACPI
  // tables are root-only, and the identifier must not depend on who
  // computes it.
  EXPECT_EQ(bios.serialNumber.kind, InventoryValue::Kind::Absent);
  EXPECT_EQ(bios.version.kind, InventoryValue::Kind::Absent);
  EXPECT_EQ(bios.buildNumber.kind, InventoryValue::Kind::Absent);
  EXPECT_TRUE(facts.disksQueried);
  EXPECT_TRUE(facts.disks.empty());

  MemoryFileSystem unreadable;
  unreadable.AddDirectory("sys/class/dmi/id");
  unreadable.AddUnreadable("sys/class/dmi/id/bios_version");
  const InventoryFacts nulls = ReadSysfsInventory(unreadable);
  ASSERT_EQ(nulls.firmware.size(), 1u);
  EXPECT_EQ(nulls.firmware[0].name.kind, InventoryValue::Kind::Null);
  EXPECT_EQ(nulls.firmware[0].manufacturer.kind, InventoryValue::Kind::Null);
}

TEST_F(InventoryFactsTest, ValueTextEndsAtTheFirstZeroByte) {
  fs_.AddFile("sys/class/dmi/id/bios_version", "AB\0CD\n"s);
  const InventoryFacts facts = ReadSysfsInventory(fs_);
  ASSERT_EQ(facts.firmware.size(), 1u);
  EXPECT_EQ(ValueOf(facts.firmware[0].name), "AB");
}

TEST(LinuxInventory, FirmwareQueryFailsWithoutDmi) {
  MemoryFileSystem fs;
  fs.AddDirectory("sys/class/net");
  EXPECT_EQ(ReadFirmwareObjects(fs), std::nullopt);
}

// Which block devices count as fixed disks, each case alone in a tree.
struct DiskCase {
  const char* name;
  bool removable;
  const char* devicePath;  // resolved device link; null: no link
  const char* udev;        // udev record; null: none
  bool listed;
};

class FixedDiskTable : public ::testing::TestWithParam<DiskCase> {};

TEST_P(FixedDiskTable, FiltersVirtualRemovableAndUsbDevices) {
  const DiskCase& c = GetParam();
  MemoryFileSystem fs;
  const std::string base = "sys/block/"s + c.name;
  fs.AddFile(base + "/dev", "8:0\n");
  fs.AddFile(base + "/size", "100\n");
  fs.AddFile(base + "/removable", c.removable ? "1\n" : "0\n");
  if (c.devicePath) fs.AddLink(base + "/device", c.devicePath);
  if (c.udev) fs.AddFile("run/udev/data/b8:0", c.udev);
  const std::vector<std::string> listed = ListFixedDisks(fs);
  EXPECT_EQ(listed.size(), c.listed ? 1u : 0u) << c.name;
}

constexpr const char* kPciDisk = "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
constexpr const char* kUsbDisk = "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";

INSTANTIATE_TEST_SUITE_P(Cases, FixedDiskTable,
                         ::testing::Values(DiskCase{"sda", false, kPciDisk, nullptr, true},
                                           DiskCase{"sda", false, nullptr, nullptr, false},   // no device behind it
                                           DiskCase{"sda", true, kPciDisk, nullptr, false},   // removable media
                                           DiskCase{"sda", false, kUsbDisk, nullptr, false},  // on a USB bus
                                           DiskCase{"sda", false, kPciDisk, "E:ID_BUS=usb\n", false},
                                           DiskCase{"sda", false, kPciDisk, "E:ID_BUS=ata\n", true},
                                           DiskCase{"nvme0n1", false, "/sys/devices/pci0000:00/nvme/nvme0", nullptr,
                                                    true},
                                           DiskCase{"loop0", false, kPciDisk, nullptr, false},
                                           DiskCase{"ram0", false, kPciDisk, nullptr, false},
                                           DiskCase{"zram0", false, kPciDisk, nullptr, false},
                                           DiskCase{"dm-0", false, kPciDisk, nullptr, false},
                                           DiskCase{"md127", false, kPciDisk, nullptr, false},
                                           DiskCase{"sr0", false, kPciDisk, nullptr, false}));

// The order of the disk objects depends on what the disks hold, never on
// the kernel's names for them.
TEST(LinuxInventory, DisksAreOrderedByModelSerialAndSizeThenName) {
  struct Disk {
    const char* name;
    const char* model;   // null: no model file
    const char* serial;  // null: none
    const char* sectors;
  };
  // In the expected order: no model first; then models bytewise ("B" < "a",
  // "a" < "a\xc3\xa9"); equal models by serial; equal model and serial by
  // the size as text ("1024" < "512"); two disks equal in all three give the
  // same objects whichever comes first.
  const Disk disks[] = {
      {"sdz", nullptr, "Z", "1"}, {"sdc", "B", "A", "1"},      {"sdb", "a", nullptr, "1"},    {"sda", "a", "X", "2"},
      {"nvme1n1", "a", "X", "1"}, {"nvme10n1", "a", "X", "1"}, {"sdy", "a\xc3\xa9", "", "1"},
  };
  const auto objects = [&](bool reversedNames) {
    MemoryFileSystem fs;
    for (std::size_t i = 0; i < std::size(disks); ++i) {
      const Disk& d = disks[reversedNames ? std::size(disks) - 1 - i : i];
      const std::string base = "sys/block/"s + disks[i].name;  // names stay, content moves
      fs.AddFile(base + "/dev", "8:" + std::to_string(i) + "\n");
      fs.AddFile(base + "/size", std::string(d.sectors) + "\n");
      fs.AddDirectory(base + "/device");
      if (d.model) fs.AddFile(base + "/device/model", std::string(d.model) + "\n");
      if (d.serial) fs.AddFile(base + "/device/serial", std::string(d.serial) + "\n");
    }
    return ReadFixedDiskObjects(fs);
  };
  const auto listed = objects(false);
  ASSERT_EQ(listed.size(), std::size(disks));
  for (std::size_t i = 0; i < std::size(disks); ++i) {
    EXPECT_EQ(ValueOf(listed[i].model), disks[i].model ? std::optional<std::string>(disks[i].model) : std::nullopt)
        << i;
    EXPECT_EQ(ValueOf(listed[i].serialNumber),
              disks[i].serial ? std::optional<std::string>(disks[i].serial) : std::nullopt)
        << i;
    EXPECT_EQ(ValueOf(listed[i].size), std::to_string(std::stoull(disks[i].sectors) * 512)) << i;
  }
  // The same disks under each other's names: the same objects in the same order.
  const auto renamed = objects(true);
  ASSERT_EQ(renamed.size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(ValueOf(renamed[i].model), ValueOf(listed[i].model)) << i;
    EXPECT_EQ(ValueOf(renamed[i].serialNumber), ValueOf(listed[i].serialNumber)) << i;
    EXPECT_EQ(ValueOf(renamed[i].size), ValueOf(listed[i].size)) << i;
  }
}

// Values are compared as they enter the text: ill-formed bytes are one U+FFFD
// there, and a value ends at its first zero byte.
TEST(LinuxInventory, DiskOrderComparesValuesAsTheyEnterTheText) {
  MemoryFileSystem fs;
  const struct {
    const char* name;
    std::string model;
    const char* serial;
  } disks[] = {{"sda", "M\xfe", "2"}, {"sdb", "M\xff", "1"}, {"sdc", "N\0A"s, "2"}, {"sdd", "N\0B"s, "1"}};
  for (const auto& d : disks) {
    const std::string base = "sys/block/"s + d.name;
    fs.AddFile(base + "/size", "1\n");
    fs.AddDirectory(base + "/device");
    fs.AddFile(base + "/device/model", d.model + "\n");
    fs.AddFile(base + "/device/serial", std::string(d.serial) + "\n");
  }
  const auto objects = ReadFixedDiskObjects(fs);
  ASSERT_EQ(objects.size(), 4u);
  // "M\xfe" and "M\xff" are both "M\uFFFD" in the text, and "N\0A", "N\0B"
  // both "N": the serial decides, where the raw bytes or the names would not.
  const char* serials[] = {"1", "2", "1", "2"};
  const char* models[] = {"M", "M", "N", "N"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ValueOf(objects[i].serialNumber), serials[i]) << i;
    EXPECT_EQ(ValueOf(objects[i].model)->substr(0, 1), models[i]) << i;
  }
}

// Where a disk's serial comes from, most specific source first.
struct SerialCase {
  std::string nvmeSerial;  // device/serial; empty: none
  std::string page80;      // device/vpd_pg80; empty: none
  std::string udev;        // udev record; empty: none
  std::optional<std::string> serial;
};

class DiskSerialTable : public ::testing::TestWithParam<SerialCase> {};

TEST_P(DiskSerialTable, PrefersDeviceFilesThenUdev) {
  const SerialCase& c = GetParam();
  MemoryFileSystem fs;
  fs.AddFile("sys/block/sda/dev", "8:0\n");
  fs.AddDirectory("sys/block/sda/device");
  if (!c.nvmeSerial.empty()) fs.AddFile("sys/block/sda/device/serial", c.nvmeSerial);
  if (!c.page80.empty()) fs.AddFile("sys/block/sda/device/vpd_pg80", c.page80);
  if (!c.udev.empty()) fs.AddFile("run/udev/data/b8:0", c.udev);
  EXPECT_EQ(ReadDiskSerial(fs, "sda"), c.serial);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskSerialTable,
    ::testing::Values(SerialCase{"S5GX 1\n", "\x00\x80\x00\x02P8"s, "E:ID_SERIAL_SHORT=U\n", "S5GX 1"},
                      SerialCase{"", "\x00\x80\x00\x02P8"s, "E:ID_SERIAL_SHORT=U\n", "P8"},
                      SerialCase{"", "\x00\x80\x00\x09P8"s, "E:ID_SERIAL_SHORT=U\n", "U"},  // damaged page
                      SerialCase{"", "", "E:ID_SERIAL=Model_U\nE:ID_SERIAL_SHORT=U\n", "U"},
                      SerialCase{"", "", "E:ID_SERIAL=Model_U\n", "Model_U"},
                      SerialCase{"", "", "E:ID_BUS=ata\n", std::nullopt}, SerialCase{"", "", "", std::nullopt}));

// However many entries sys/block holds, only the first kMaxBlockEntries are
// looked at, fixed disks or not.
TEST(LinuxInventory, EveryBlockEntryCountsAgainstTheCap) {
  MemoryFileSystem fs;
  for (std::size_t i = 0; i < kMaxBlockEntries + 5; ++i) {
    fs.AddDirectory("sys/block/sd" + std::to_string(i) + "/device");
  }
  EXPECT_EQ(ListFixedDisks(fs).size(), kMaxBlockEntries);
}

TEST(LinuxInventory, DiskSizeIsSectorsTimes512AndRejectsOverflow) {
  struct Case {
    const char* size;
    std::optional<std::string> value;
  };
  const Case cases[] = {{"976773168\n", "500107862016"},
                        {"0\n", "0"},
                        {"36028797018963967\n", "18446744073709551104"},
                        {"36028797018963968\n", std::nullopt},
                        {"12x\n", std::nullopt}};
  for (const Case& c : cases) {
    MemoryFileSystem fs;
    fs.AddFile("sys/block/sda/dev", "8:0\n");
    fs.AddFile("sys/block/sda/size", c.size);
    fs.AddDirectory("sys/block/sda/device");
    const auto objects = ReadFixedDiskObjects(fs);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(ValueOf(objects[0].size), c.value) << c.size;
  }
}

// --- Host -------------------------------------------------------------------

std::string NameField(const HostFacts& facts) { return std::string(facts.computerName.data(), 16); }

TEST(LinuxHost, FactsOfAMachine) {
  MemoryFileSystem fs;
  fs.AddFile("etc/machine-id", "4f1c2e0a9b8d4c3e8f7a6b5c4d3e2f10\n");
  fs.AddFile("proc/sys/kernel/hostname", "laptop-01\n");
  fs.AddFile("proc/meminfo", "MemTotal:        2014256 kB\nMemFree: 1 kB\n");
  fs.AddFile("sys/devices/system/cpu/present", "0-7\n");
  const HostFacts facts = ReadLinuxHostFacts(fs);
  EXPECT_EQ(facts.processorCount, 8u);
  EXPECT_EQ(facts.physicalMemoryBytes, std::optional<std::uint64_t>(2014256ULL * 1024));
  EXPECT_EQ(NameField(facts), "laptop-01"s + std::string(7, '\0'));
  EXPECT_EQ(facts.machineSid, std::optional<std::string>("4f1c2e0a9b8d4c3e8f7a6b5c4d3e2f10"));
}

// The machine-id stands for the SID whatever the host name, even when the
// name leaves the field empty.
TEST(LinuxHost, MachineIdIsTheSidTextOrAbsent) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> sid;
  };
  const Case cases[] = {
      {"OneNewlineDropped", "abc\n\n"s, "abc\n"s},
      {"NoNewline", "abc"s, "abc"s},
      // Kept whole: the record leaves out a text it cannot hold.
      {"Long", std::string(256, 'a') + "\n", std::string(256, 'a')},
      {"Empty", ""s, std::nullopt},
      {"OnlyANewline", "\n"s, std::nullopt},
      {"ZeroByte", std::string("ab\0cd\n", 6), std::nullopt},
      {"Missing", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    MemoryFileSystem fs;
    if (c.content) fs.AddFile("etc/machine-id", *c.content);
    fs.AddFile("proc/sys/kernel/hostname", "a-host-name-too-long-for-the-field\n");
    const HostFacts facts = ReadLinuxHostFacts(fs);
    EXPECT_EQ(facts.machineSid, c.sid) << c.name;
    EXPECT_EQ(NameField(facts), std::string(16, '\0')) << c.name;
  }
}

TEST(LinuxHost, ComputerNameIsTheShortNameUpTo15Characters) {
  struct Case {
    const char* hostname;  // null: no file
    std::string field;
  };
  const Case cases[] = {
      {"laptop-01.example.org\n", "laptop-01"},
      {"abcdefghijklmno\n", "abcdefghijklmno"},  // 15: fills the field with its terminator
      {"abcdefghijklmnop\n", ""},                // 16: nothing written
      {"abcdefghijklmnop.example\n", ""},
      {"abcdefghijklmno.example.org\n", "abcdefghijklmno"},
      {".example\n", ""},
      {"\n", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    MemoryFileSystem fs;
    if (c.hostname) fs.AddFile("proc/sys/kernel/hostname", c.hostname);
    std::string expected = c.field;
    expected.resize(16, '\0');
    EXPECT_EQ(NameField(ReadLinuxHostFacts(fs)), expected) << (c.hostname ? c.hostname : "(none)");
  }
}

TEST(LinuxHost, ProcessorsFromPresentListElseCpuDirectories) {
  MemoryFileSystem listed;
  listed.AddFile("sys/devices/system/cpu/present", "0-3,6\n");
  listed.AddFile("sys/devices/system/cpu/cpu0/online", "1\n");
  EXPECT_EQ(ReadLinuxHostFacts(listed).processorCount, 5u);

  MemoryFileSystem counted;
  for (const char* dir : {"cpu0", "cpu1", "cpu12", "cpufreq", "cpuidle", "cpu", "cpux1"}) {
    counted.AddDirectory("sys/devices/system/cpu/"s + dir);
  }
  counted.AddFile("sys/devices/system/cpu/present", "garbage\n");
  EXPECT_EQ(ReadLinuxHostFacts(counted).processorCount, 3u);
  // A range of 2^64 CPUs is malformed too, not zero of them.
  counted.AddFile("sys/devices/system/cpu/present", "0-18446744073709551615\n");
  EXPECT_EQ(ReadLinuxHostFacts(counted).processorCount, 3u);

  MemoryFileSystem none;
  EXPECT_EQ(ReadLinuxHostFacts(none).processorCount, 0u);
}

TEST(LinuxHost, MemoryIsAbsentWithoutMemTotal) {
  MemoryFileSystem fs;
  EXPECT_EQ(ReadLinuxHostFacts(fs).physicalMemoryBytes, std::nullopt);
  fs.AddFile("proc/meminfo", "MemFree: 1 kB\n");
  EXPECT_EQ(ReadLinuxHostFacts(fs).physicalMemoryBytes, std::nullopt);
  fs.AddFile("proc/meminfo", "MemTotal:        2014256 kB\n");
  EXPECT_EQ(ReadLinuxHostFacts(fs).physicalMemoryBytes, std::optional<std::uint64_t>(2014256ULL * 1024));
}

// --- Adapters ---------------------------------------------------------------

class NoPermanentAddress final : public PermanentAddressProvider {
 public:
  std::uint32_t Read(const std::string&, std::uint8_t*, std::uint32_t) override { return 0; }
};

void AddInterface(MemoryFileSystem& fs, const std::string& name, int index, const char* type, const char* address,
                  bool device = true) {
  const std::string base = "sys/class/net/" + name + "/";
  fs.AddFile(base + "ifindex", std::to_string(index) + "\n");
  fs.AddFile(base + "type", std::string(type) + "\n");
  fs.AddFile(base + "addr_len", "6\n");
  fs.AddFile(base + "address", std::string(address) + "\n");
  if (device) fs.AddLink(base + "device", "/sys/devices/pci0000:00/" + name);
}

// The adapter facts: the interfaces with a device behind them, in
// interface-index order, with the address and the IANA type.
TEST(AdapterFacts, PhysicalInterfacesInIndexOrder) {
  MemoryFileSystem fs;
  AddInterface(fs, "eth1", 3, "1", "00:00:00:00:00:03");
  AddInterface(fs, "eth0", 2, "1", "00:00:00:00:00:02");
  AddInterface(fs, "wlan0", 10, "1", "00:00:00:00:00:0a");
  fs.AddDirectory("sys/class/net/wlan0/wireless");
  AddInterface(fs, "br0", 4, "1", "00:00:00:00:00:04", /*device=*/false);
  AddInterface(fs, "lo", 1, "772", "00:00:00:00:00:00", /*device=*/false);
  NoPermanentAddress permanent;

  const AdapterFacts facts = AdapterFactsOf(ListPhysicalAdapters(fs, permanent));
  ASSERT_EQ(facts.adapters.size(), 3u);
  const std::uint8_t last[] = {2, 3, 10};
  const std::uint32_t types[] = {6, 6, 71};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(facts.adapters[i].addressLength, 6u);
    EXPECT_EQ(facts.adapters[i].address[5], last[i]);
    EXPECT_EQ(facts.adapters[i].address[6], 0);
    EXPECT_EQ(facts.adapters[i].type, types[i]);
  }
}

// Interfaces whose device sits on USB (docks, dongles, tethered phones) are
// left out by the rule that leaves out USB disks.
TEST(AdapterFacts, UsbInterfacesAreLeftOut) {
  MemoryFileSystem fs;
  AddInterface(fs, "eth0", 2, "1", "00:00:00:00:00:02");
  AddInterface(fs, "enx00e04c680001", 3, "1", "00:e0:4c:68:00:01");
  fs.AddLink("sys/class/net/enx00e04c680001/device", "/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0");
  AddInterface(fs, "usb0", 4, "1", "7a:11:22:33:44:55");
  fs.AddLink("sys/class/net/usb0/device", "/sys/devices/pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0");
  NoPermanentAddress permanent;
  const auto adapters = ListPhysicalAdapters(fs, permanent);
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].name, "eth0");
}

TEST(AdapterFacts, NoPhysicalAdapterIsTheEmptyList) {
  MemoryFileSystem fs;
  AddInterface(fs, "lo", 1, "772", "00:00:00:00:00:00", /*device=*/false);
  AddInterface(fs, "docker0", 3, "1", "02:42:00:00:00:01", /*device=*/false);
  NoPermanentAddress permanent;
  EXPECT_TRUE(AdapterFactsOf(ListPhysicalAdapters(fs, permanent)).adapters.empty());
}

TEST(AdapterFacts, PermanentAddressWinsUnlessMissingOrZero) {
  struct Case {
    const char* permanent;  // perm_addr file; null: none
    std::uint8_t first;     // expected first address byte
  };
  const Case cases[] = {
      {"8c:16:45:aa:bb:cc\n", 0x8c}, {nullptr, 0x02}, {"00:00:00:00:00:00\n", 0x02}, {"garbage\n", 0x02}};
  for (const Case& c : cases) {
    MemoryFileSystem fs;
    AddInterface(fs, "eth0", 2, "1", "02:00:5e:10:00:01");
    if (c.permanent) fs.AddFile("sys/class/net/eth0/perm_addr", c.permanent);
    FilePermanentAddress permanent(fs);
    const auto adapters = ListPhysicalAdapters(fs, permanent);
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].info.address[0], c.first) << (c.permanent ? c.permanent : "(none)");
    EXPECT_EQ(adapters[0].info.addressLength, 6u);
  }
}

// An address that is not whole colon-separated hex bytes gives no address
// bytes, whatever addr_len says: "…:bb:c" is not "…:bb:00" (nor "…:bb:0c").
TEST(AdapterFacts, MalformedAddressGivesNoAddressBytes) {
  for (const char* address : {"8c:16:45:aa:bb:c", "8c:16:45:aa:bb:", "8c:16:45:aa:bb:cc:dd:ee:ff"}) {
    MemoryFileSystem fs;
    AddInterface(fs, "eth0", 2, "1", address);
    NoPermanentAddress permanent;
    const auto adapters = ListPhysicalAdapters(fs, permanent);
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].info.addressLength, 6u) << address;
    EXPECT_EQ(std::vector<std::uint8_t>(adapters[0].info.address, adapters[0].info.address + 8),
              std::vector<std::uint8_t>(8, 0))
        << address;
  }
}

// Every entry of sys/class/net counts against the cap, also those without a
// device and those skipped for an unparsable ifindex: the files read stay
// bounded however many entries there are.
TEST(AdapterFacts, EveryInterfaceEntryCountsAgainstTheCap) {
  MemoryFileSystem fs;
  for (std::size_t i = 0; i < kMaxInterfaceEntries + 5; ++i) {
    const std::string name = "if" + std::to_string(100000 + i);
    if (i % 2) {
      fs.AddFile("sys/class/net/" + name + "/ifindex", "not a number\n");
      fs.AddLink("sys/class/net/" + name + "/device", "/sys/devices/pci0000:00/" + name);
    } else {
      fs.AddFile("sys/class/net/" + name + "/type", "1\n");  // no device: a virtual interface
    }
  }
  AddInterface(fs, "zz0", 2, "1", "00:00:00:00:00:02");  // listed after all the others
  NoPermanentAddress permanent;
  EXPECT_TRUE(ListPhysicalAdapters(fs, permanent).empty());
  EXPECT_LE(fs.reads(), static_cast<int>(kMaxInterfaceEntries / 2));
}

}  // namespace
}  // namespace machprint
