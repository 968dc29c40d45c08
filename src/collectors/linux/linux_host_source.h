#ifndef MACHPRINT_COLLECTORS_LINUX_LINUX_HOST_SOURCE_H_
#define MACHPRINT_COLLECTORS_LINUX_LINUX_HOST_SOURCE_H_

#include <optional>
#include <string>
#include <string_view>

#include "collectors/host_fact_values.h"
#include "collectors/linux/file_system.h"

namespace machprint {

// The text that stands for the machine's security identifier on Linux:
// /etc/machine-id without its newline. Nothing when it is missing, empty or
// holds a zero byte.
std::optional<std::string> ReadMachineIdText(const FileSystem& fs);

// The short host name: /proc/sys/kernel/hostname up to its first dot.
std::optional<std::string> ReadShortHostName(const FileSystem& fs);

// Whether a short host name fits the computer name field (NetBIOS names stop
// at 15 characters); one that does not is left out of the record.
bool FitsComputerName(std::string_view name) noexcept;

// The host facts from procfs, sysfs and /etc, read in this order: the
// processor count (sys/devices/system/cpu/present, else the cpuN
// directories), MemTotal of proc/meminfo (absent when missing or malformed),
// the short host name (the field stays zero for an empty name or one of more
// than 15 characters, which a 16-byte field cannot hold with its
// terminator), and the machine-id text as the SID text. Throws what the
// file system throws (SourceFailure, std::bad_alloc).
HostFacts ReadLinuxHostFacts(const FileSystem& fs);

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_LINUX_LINUX_HOST_SOURCE_H_
