#ifndef MACHPRINT_COLLECTORS_LINUX_LINUX_INVENTORY_SOURCE_H_
#define MACHPRINT_COLLECTORS_LINUX_LINUX_INVENTORY_SOURCE_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/inventory_format.h"
#include "collectors/inventory_source.h"
#include "collectors/linux/file_system.h"

namespace machprint {

// One property of a delivered object: a value read from a file, or none when
// the file is missing or unreadable (the property is then null).
struct InventoryProperty {
  std::u16string name;
  std::optional<std::string> value;  // UTF-8 as the file gives it
};
using InventoryRecord = std::vector<InventoryProperty>;

// The firmware object from /sys/class/dmi/id (BIOS version and vendor), or
// nothing when that directory is not there (the query then fails).
std::optional<std::vector<InventoryRecord>> ReadFirmwareObjects(const FileSystem& fs);

// Entries of sys/block looked at, whether or not they turn out to be fixed
// disks: far above any real machine, it bounds the work on any tree.
inline constexpr std::size_t kMaxBlockEntries = 16384;

// Names under /sys/block that count as fixed disks, in natural order; among
// the first kMaxBlockEntries entries.
std::vector<std::string> ListFixedDisks(const FileSystem& fs);

// One object per fixed disk, ordered by content: model, serial and size as
// they enter the text, compared bytewise, then the natural order of the
// names. Kernel names may change between boots; the order may not.
std::vector<InventoryRecord> ReadFixedDiskObjects(const FileSystem& fs);

// The serial of /sys/block/<disk>: NVMe "serial", else the SCSI unit serial
// page, else the udev database.
std::optional<std::string> ReadDiskSerial(const FileSystem& fs, const std::string& disk);

// The inventory over sysfs: the management-service protocol of the
// interface, answered from the files of a FileSystem that must outlive it
// and everything it hands out.
class LinuxInventorySource final : public InventorySource {
 public:
  explicit LinuxInventorySource(const FileSystem& fs) : fs_(fs) {}

  HResult CreateLocator(std::unique_ptr<InventoryLocator>& locator) override;
  std::unique_ptr<PropertyValue> MakeValueHolder() override;
  std::string WideToNarrow(std::u16string_view text) override;

 private:
  const FileSystem& fs_;
};

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_LINUX_LINUX_INVENTORY_SOURCE_H_
