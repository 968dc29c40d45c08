#include "collectors/linux/linux_inventory_source.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "collectors/linux/device_bus.h"
#include "collectors/linux/sysfs_parsing.h"
#include "collectors/linux/utf8.h"

namespace machprint {
namespace {

constexpr char kDmiDir[] = "sys/class/dmi/id";

// A sysfs attribute as a property value: the file minus the one newline
// the kernel appends.
std::optional<std::string> ReadAttribute(const FileSystem& fs, const std::string& path) {
  auto content = fs.ReadFile(path);
  if (!content) return std::nullopt;
  return std::string(StripOneNewline(*content));
}

bool HasPrefix(std::string_view name, std::string_view prefix) noexcept {
  return name.substr(0, prefix.size()) == prefix;
}

// The udev database record of a block device, found by its "major:minor".
std::optional<std::string> ReadUdevRecord(const FileSystem& fs, const std::string& disk) {
  const auto dev = ReadAttribute(fs, "sys/block/" + disk + "/dev");
  if (!dev || dev->empty() || dev->find('/') != std::string::npos) return std::nullopt;
  return fs.ReadFile("run/udev/data/b" + *dev);
}

// A block device that counts as a fixed disk, with the udev record that was
// read to decide it, so that its serial can be looked up without reading the
// record again.
struct FixedDisk {
  std::string name;
  std::optional<std::string> udevRecord;
};

// Whether the block device is a fixed disk; its udev record, when the test
// got as far as reading it, is left in `udevRecord`.
bool IsFixedDisk(const FileSystem& fs, const std::string& name, std::optional<std::string>& udevRecord) {
  // Virtual, RAM-backed, mapped and optical block devices are not drives of
  // their own.
  for (const char* prefix : {"loop", "ram", "zram", "dm-", "md", "sr"}) {
    if (HasPrefix(name, prefix)) return false;
  }
  const std::string base = "sys/block/" + name;
  if (!fs.Exists(base + "/device")) return false;
  const auto removable = ReadAttribute(fs, base + "/removable");
  if (removable && *removable == "1") return false;
  // A device that cannot be resolved (one that leads outside a --root tree)
  // cannot be told from one on USB: not counted.
  const auto device = fs.RealPath(base + "/device");
  if (!device || IsUsbDevicePath(*device)) return false;
  udevRecord = ReadUdevRecord(fs, name);
  if (udevRecord) {
    const auto bus = FindUdevProperty(*udevRecord, "ID_BUS");
    if (bus && *bus == "usb") return false;
  }
  return true;
}

// The fixed disks of ListFixedDisks, each with its udev record.
std::vector<FixedDisk> FindFixedDisks(const FileSystem& fs) {
  std::vector<FixedDisk> disks;
  std::size_t examined = 0;
  for (std::string& name : fs.ListDir("sys/block")) {
    if (examined++ == kMaxBlockEntries) break;  // every entry counts: the work stays bounded
    std::optional<std::string> udevRecord;
    if (IsFixedDisk(fs, name, udevRecord)) disks.push_back({std::move(name), std::move(udevRecord)});
  }
  std::sort(disks.begin(), disks.end(),
            [](const FixedDisk& a, const FixedDisk& b) { return NaturalLess(a.name, b.name); });
  return disks;
}

// The serial from the device's own files: NVMe "serial", else the SCSI unit
// serial page.
std::optional<std::string> ReadDeviceSerial(const FileSystem& fs, const std::string& disk) {
  const std::string device = "sys/block/" + disk + "/device/";
  if (auto serial = ReadAttribute(fs, device + "serial")) return serial;
  if (const auto page = fs.ReadFile(device + "vpd_pg80")) {
    if (auto serial = ParseVpdPage80(*page)) return serial;
  }
  return std::nullopt;
}

// The serial a udev record carries.
std::optional<std::string> UdevSerial(const std::optional<std::string>& record) {
  if (!record) return std::nullopt;
  if (auto serial = FindUdevProperty(*record, "ID_SERIAL_SHORT")) return serial;
  return FindUdevProperty(*record, "ID_SERIAL");
}

std::optional<std::string> ReadDiskSize(const FileSystem& fs, const std::string& disk) {
  const auto content = fs.ReadFile("sys/block/" + disk + "/size");
  if (!content) return std::nullopt;
  const auto sectors = ParseDecimal(*content);
  // The kernel counts 512-byte sectors whatever the logical block size.
  if (!sectors || *sectors > UINT64_MAX / 512) return std::nullopt;
  return std::to_string(*sectors * 512);
}

}  // namespace

InventoryValue SysfsValue(const std::optional<std::string>& bytes) {
  if (!bytes) return InventoryValue::Null();
  return InventoryValue::Of(ReplaceIllFormedUtf8(std::string_view(*bytes).substr(0, bytes->find('\0'))));
}

std::optional<std::vector<FirmwareObject>> ReadFirmwareObjects(const FileSystem& fs) {
  if (!fs.IsDirectory(kDmiDir)) return std::nullopt;
  const std::string dmi = std::string(kDmiDir) + "/";
  // Only attributes every user can read: the system serial and the ACPI
  // tables are readable by root only, and an identifier must not depend on
  // who asks for it. The build number, serial number and version are
  // therefore absent.
  std::vector<FirmwareObject> objects(1);
  objects[0].name = SysfsValue(ReadAttribute(fs, dmi + "bios_version"));
  objects[0].manufacturer = SysfsValue(ReadAttribute(fs, dmi + "bios_vendor"));
  return objects;
}

std::vector<std::string> ListFixedDisks(const FileSystem& fs) {
  std::vector<std::string> names;
  for (FixedDisk& disk : FindFixedDisks(fs)) names.push_back(std::move(disk.name));
  return names;
}

std::optional<std::string> ReadDiskSerial(const FileSystem& fs, const std::string& disk) {
  if (auto serial = ReadDeviceSerial(fs, disk)) return serial;
  return UdevSerial(ReadUdevRecord(fs, disk));
}

namespace {

// A value as the disk order compares it: a null value before any text.
std::optional<std::string_view> OrderKey(const InventoryValue& value) {
  if (value.kind != InventoryValue::Kind::Text) return std::nullopt;
  return std::string_view(value.text);
}

bool ContentLess(const DiskObject& a, const DiskObject& b) {
  const std::optional<std::string_view> left[] = {OrderKey(a.model), OrderKey(a.serialNumber), OrderKey(a.size)};
  const std::optional<std::string_view> right[] = {OrderKey(b.model), OrderKey(b.serialNumber), OrderKey(b.size)};
  return std::lexicographical_compare(std::begin(left), std::end(left), std::begin(right), std::end(right));
}

}  // namespace

std::vector<DiskObject> ReadFixedDiskObjects(const FileSystem& fs) {
  std::vector<DiskObject> disks;
  for (const FixedDisk& disk : FindFixedDisks(fs)) {
    DiskObject& object = disks.emplace_back();
    object.model = SysfsValue(ReadAttribute(fs, "sys/block/" + disk.name + "/device/model"));
    // As ReadDiskSerial, with the udev record read when the disk was found.
    std::optional<std::string> serial = ReadDeviceSerial(fs, disk.name);
    if (!serial) serial = UdevSerial(disk.udevRecord);
    object.serialNumber = SysfsValue(serial);
    object.size = SysfsValue(ReadDiskSize(fs, disk.name));
  }
  // The kernel names disks in the order it finds them, which changes from
  // boot to boot when several controllers are probed at once (sda and sdb,
  // nvme0n1 and nvme1n1 swap). The disks are therefore ordered by their own
  // model, serial and size as they enter the text, compared bytewise (an
  // absent value first), and only then by name: the stable sort keeps the
  // natural order of ListFixedDisks for disks whose three values are all
  // equal, whose text is then the same whichever comes first.
  std::stable_sort(disks.begin(), disks.end(), ContentLess);
  return disks;
}

InventoryFacts ReadSysfsInventory(const FileSystem& fs) {
  InventoryFacts facts;
  // Without sysfs there is nothing to describe the hardware with.
  if (!fs.IsDirectory("sys/class")) return facts;
  facts.connected = true;
  if (auto firmware = ReadFirmwareObjects(fs)) {
    facts.firmwareQueried = true;
    facts.firmware = std::move(*firmware);
  }
  facts.disksQueried = true;
  facts.disks = ReadFixedDiskObjects(fs);
  return facts;
}

}  // namespace machprint
