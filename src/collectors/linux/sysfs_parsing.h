#ifndef MACHPRINT_COLLECTORS_LINUX_SYSFS_PARSING_H_
#define MACHPRINT_COLLECTORS_LINUX_SYSFS_PARSING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace machprint {

// sysfs and procfs end every attribute with one newline; that one is not
// part of the value. Nothing else is trimmed.
std::string_view StripOneNewline(std::string_view value) noexcept;

// A decimal number with nothing around it but an optional final newline.
std::optional<std::uint64_t> ParseDecimal(std::string_view text) noexcept;

// Orders names the way people count: runs of digits compare as numbers,
// so "nvme2n1" < "nvme10n1" and "sda" < "sdb" < "sdaa". A total order:
// names that differ only in leading zeros fall back to bytewise order.
bool NaturalLess(std::string_view a, std::string_view b) noexcept;

// The unit serial number of a SCSI "Unit Serial Number" VPD page (page
// 0x80, SPC-4 section 7.8.16): byte 1 is the page code, bytes 2-3 the
// big-endian length of the serial that starts at byte 4. Nothing when the
// page is short, of another code, or claims more bytes than it holds.
std::optional<std::string> ParseVpdPage80(std::string_view page);

// The value of "E:<key>=" in a udev database record
// (/run/udev/data/b<major>:<minor>), one property per line.
std::optional<std::string> FindUdevProperty(std::string_view record, std::string_view key);

// Counts the CPUs in a kernel CPU list ("0-3,8,10-11\n"), as in
// /sys/devices/system/cpu/present. Nothing when the list is malformed.
std::optional<std::uint32_t> CountCpuList(std::string_view list) noexcept;

// MemTotal of /proc/meminfo in bytes ("MemTotal:  16318412 kB").
std::optional<std::uint64_t> ParseMemTotal(std::string_view meminfo) noexcept;

// A hardware address as sysfs prints it ("00:1a:2b:3c:4d:5e"), at most
// `capacity` bytes. Returns the number of bytes, or nothing when malformed
// or longer; `out` is written only on success.
std::optional<std::uint32_t> ParseHardwareAddress(std::string_view text, std::uint8_t* out,
                                                  std::uint32_t capacity) noexcept;

// Maps an ARPHRD_* link type (linux/if_arp.h) to the IANA interface type the
// adapter filters expect; `wireless` tells an 802.11 station from Ethernet,
// which share ARPHRD_ETHER.
std::uint32_t InterfaceTypeFromArphrd(std::uint32_t arphrd, bool wireless) noexcept;

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_LINUX_SYSFS_PARSING_H_
