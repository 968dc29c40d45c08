#ifndef MACHPRINT_COLLECTORS_LINUX_LINUX_INVENTORY_SOURCE_H_
#define MACHPRINT_COLLECTORS_LINUX_LINUX_INVENTORY_SOURCE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/inventory_facts.h"
#include "collectors/linux/file_system.h"

namespace machprint {

// A property's value from a file's bytes, as it enters the inventory text:
// null when the file is missing or unreadable, else the bytes up to the
// first zero byte, ill-formed UTF-8 replaced.
InventoryValue SysfsValue(const std::optional<std::string>& bytes);

// The firmware object from /sys/class/dmi/id (BIOS version and vendor), or
// nothing when that directory is not there (the query then fails).
std::optional<std::vector<FirmwareObject>> ReadFirmwareObjects(const FileSystem& fs);

// Entries of sys/block looked at, whether or not they turn out to be fixed
// disks: far above any real machine, it bounds the work on any tree.
inline constexpr std::size_t kMaxBlockEntries = 16384;

// Names under /sys/block that count as fixed disks, in natural order; among
// the first kMaxBlockEntries entries.
std::vector<std::string> ListFixedDisks(const FileSystem& fs);

// One object per fixed disk, ordered by content: model, serial and size as
// they enter the text, compared bytewise, then the natural order of the
// names. Kernel names may change between boots; the order may not.
std::vector<DiskObject> ReadFixedDiskObjects(const FileSystem& fs);

// The serial of /sys/block/<disk>: NVMe "serial", else the SCSI unit serial
// page, else the udev database.
std::optional<std::string> ReadDiskSerial(const FileSystem& fs, const std::string& disk);

// The inventory over sysfs, from the files of `fs`: connected when sysfs is
// there, the firmware query answered when /sys/class/dmi/id is, and every
// fixed disk with its model, serial and size.
InventoryFacts ReadSysfsInventory(const FileSystem& fs);

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_LINUX_LINUX_INVENTORY_SOURCE_H_
