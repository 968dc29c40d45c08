#include "collectors/linux/linux_inventory_source.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "collectors/linux/device_bus.h"
#include "collectors/linux/sysfs_parsing.h"
#include "collectors/linux/utf8.h"

namespace machprint {
namespace {

constexpr char kDmiDir[] = "sys/class/dmi/id";

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

std::u16string_view Terminated(const char16_t* text) noexcept {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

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

// A value as it reaches the inventory text: the composer takes it through
// UTF-16 and back (ill-formed bytes become U+FFFD) and ends it before its
// first zero character.
std::optional<std::string> AsInText(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return Utf16ToUtf8(Utf8ToUtf16(std::string_view(*value).substr(0, value->find('\0'))));
}

std::optional<std::string> ReadDiskSize(const FileSystem& fs, const std::string& disk) {
  const auto content = fs.ReadFile("sys/block/" + disk + "/size");
  if (!content) return std::nullopt;
  const auto sectors = ParseDecimal(*content);
  // The kernel counts 512-byte sectors whatever the logical block size.
  if (!sectors || *sectors > UINT64_MAX / 512) return std::nullopt;
  return std::to_string(*sectors * 512);
}

// --- The management-service objects over the records read above. ----------

class LinuxPropertyValue final : public PropertyValue {
 public:
  void Clear() noexcept override {
    kind_ = ValueKind::Empty;
    text_.clear();
  }
  ValueKind Kind() const noexcept override { return kind_; }
  std::u16string ToWideText() const override {
    if (kind_ != ValueKind::String) return std::u16string();
    const std::size_t zero = text_.find(u'\0');
    return text_.substr(0, zero);
  }

  void SetNull() noexcept {
    Clear();
    kind_ = ValueKind::Null;
  }
  void SetString(std::u16string text) noexcept {
    text_ = std::move(text);
    kind_ = ValueKind::String;
  }

 private:
  ValueKind kind_ = ValueKind::Empty;
  std::u16string text_;
};

class LinuxInventoryObject final : public InventoryObject {
 public:
  explicit LinuxInventoryObject(InventoryRecord record) : record_(std::move(record)) {}

  HResult Get(const char16_t* name, PropertyValue& value) override {
    auto* holder = dynamic_cast<LinuxPropertyValue*>(&value);
    if (holder == nullptr || name == nullptr) return kEInvalidArg;
    for (const InventoryProperty& property : record_) {
      if (!EqualsIgnoringAsciiCase(property.name, Terminated(name))) continue;
      if (!property.value) {
        holder->SetNull();
      } else {
        holder->SetString(Utf8ToUtf16(*property.value));
      }
      return kSOk;
    }
    return kWbemENotFound;
  }

 private:
  InventoryRecord record_;
};

class LinuxInventoryEnumerator final : public InventoryEnumerator {
 public:
  explicit LinuxInventoryEnumerator(std::vector<InventoryRecord> records) : records_(std::move(records)) {}

  HResult Next(std::unique_ptr<InventoryObject>& object, std::uint32_t& returned) override {
    returned = 0;
    if (next_ >= records_.size()) return kWbemSFalse;
    object = std::make_unique<LinuxInventoryObject>(std::move(records_[next_++]));
    returned = 1;
    return kSOk;
  }

 private:
  std::vector<InventoryRecord> records_;
  std::size_t next_ = 0;
};

class LinuxInventoryConnection final : public InventoryConnection {
 public:
  explicit LinuxInventoryConnection(const FileSystem& fs) : fs_(fs) {}

  HResult ExecQuery(const char16_t* language, const char16_t* query,
                    std::unique_ptr<InventoryEnumerator>& enumerator) override {
    if (!EqualsIgnoringAsciiCase(Terminated(language), kInventoryQueryLanguage)) return kWbemEInvalidQueryType;
    const std::u16string_view text = Terminated(query);
    if (text == kFirmwareQuery) {
      auto objects = ReadFirmwareObjects(fs_);
      if (!objects) return kWbemEFailed;
      enumerator = std::make_unique<LinuxInventoryEnumerator>(std::move(*objects));
      return kSOk;
    }
    if (text == kDiskQuery) {
      enumerator = std::make_unique<LinuxInventoryEnumerator>(ReadFixedDiskObjects(fs_));
      return kSOk;
    }
    return kWbemEInvalidQuery;
  }

 private:
  const FileSystem& fs_;
};

class LinuxInventoryLocator final : public InventoryLocator {
 public:
  explicit LinuxInventoryLocator(const FileSystem& fs) : fs_(fs) {}

  HResult ConnectServer(const char16_t* nameSpace, std::unique_ptr<InventoryConnection>& connection) override {
    if (!EqualsIgnoringAsciiCase(Terminated(nameSpace), kInventoryNamespace)) {
      return kWbemEInvalidNamespace;
    }
    // Without sysfs there is nothing to describe the hardware with.
    if (!fs_.IsDirectory("sys/class")) return kWbemEInitializationFailure;
    connection = std::make_unique<LinuxInventoryConnection>(fs_);
    return kSOk;
  }

 private:
  const FileSystem& fs_;
};

}  // namespace

std::optional<std::vector<InventoryRecord>> ReadFirmwareObjects(const FileSystem& fs) {
  if (!fs.IsDirectory(kDmiDir)) return std::nullopt;
  const std::string dmi = std::string(kDmiDir) + "/";
  // Only attributes every user can read: the system serial and the ACPI
  // tables are readable by root only, and an identifier must not depend on
  // who asks for it. "SerialNumber" and "Version" are therefore not supplied.
  InventoryRecord firmware;
  firmware.push_back({kNameProperty, ReadAttribute(fs, dmi + "bios_version")});
  firmware.push_back({kManufacturerProperty, ReadAttribute(fs, dmi + "bios_vendor")});
  std::vector<InventoryRecord> objects;
  objects.push_back(std::move(firmware));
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

std::vector<InventoryRecord> ReadFixedDiskObjects(const FileSystem& fs) {
  struct Disk {
    InventoryRecord record;
    std::vector<std::optional<std::string>> key;  // the values as they enter the text
  };
  std::vector<Disk> disks;
  for (const FixedDisk& disk : FindFixedDisks(fs)) {
    Disk entry;
    entry.record.push_back({kModelProperty, ReadAttribute(fs, "sys/block/" + disk.name + "/device/model")});
    // As ReadDiskSerial, with the udev record read when the disk was found.
    std::optional<std::string> serial = ReadDeviceSerial(fs, disk.name);
    if (!serial) serial = UdevSerial(disk.udevRecord);
    entry.record.push_back({kSerialNumberProperty, std::move(serial)});
    entry.record.push_back({kSizeProperty, ReadDiskSize(fs, disk.name)});
    for (const InventoryProperty& property : entry.record) entry.key.push_back(AsInText(property.value));
    disks.push_back(std::move(entry));
  }
  // The kernel names disks in the order it finds them, which changes from
  // boot to boot when several controllers are probed at once (sda and sdb,
  // nvme0n1 and nvme1n1 swap). The disks are therefore ordered by their own
  // model, serial and size, compared bytewise (an absent value first), and
  // only then by name: the stable sort keeps the natural order of
  // ListFixedDisks for disks whose three values are all equal, whose text is
  // then the same whichever comes first.
  std::stable_sort(disks.begin(), disks.end(), [](const Disk& a, const Disk& b) { return a.key < b.key; });
  std::vector<InventoryRecord> objects;
  objects.reserve(disks.size());
  for (Disk& disk : disks) objects.push_back(std::move(disk.record));
  return objects;
}

HResult LinuxInventorySource::CreateLocator(std::unique_ptr<InventoryLocator>& locator) {
  locator = std::make_unique<LinuxInventoryLocator>(fs_);
  return kSOk;
}

std::unique_ptr<PropertyValue> LinuxInventorySource::MakeValueHolder() {
  return std::make_unique<LinuxPropertyValue>();
}

std::string LinuxInventorySource::WideToNarrow(std::u16string_view text) { return Utf16ToUtf8(text); }

}  // namespace machprint
