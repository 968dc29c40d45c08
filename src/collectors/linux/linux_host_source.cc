/*
 * Gathers the host facts from small procfs, sysfs and /etc files through the FileSystem it is
 * given, and keeps no state between calls. ReadLinuxHostFacts runs the readers one after another;
 * a fact that is missing or malformed is left absent or zero and does not stop the others. What
 * the file system throws passes straight through, so no partial record is returned.
 */
#include "collectors/linux/linux_host_source.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "collectors/linux/sysfs_parsing.h"

namespace machprint {
namespace {

// A name fits the field with its terminator.
constexpr std::size_t kMaxComputerName = kComputerNameSize - 1;

std::uint32_t CountProcessors(const FileSystem& fs) {
  if (const auto present = fs.ReadFile("sys/devices/system/cpu/present")) {
    if (const auto count = CountCpuList(*present)) return *count;
  }
  // Older or trimmed-down kernels: count the cpuN directories.
  std::uint32_t count = 0;
  for (const std::string& name : fs.ListDir("sys/devices/system/cpu")) {
    // The digit test keeps out siblings such as "cpufreq" and "cpuidle"; with nothing to list the
    // count is 0.
    if (name.size() > 3 && name.compare(0, 3, "cpu") == 0 &&
        name.find_first_not_of("0123456789", 3) == std::string::npos) {
      ++count;
    }
  }
  return count;
}

std::optional<std::uint64_t> TotalPhysicalMemory(const FileSystem& fs) {
  const auto meminfo = fs.ReadFile("proc/meminfo");
  if (!meminfo) return std::nullopt;
  return ParseMemTotal(*meminfo);
}

}  // namespace

std::optional<std::string> ReadMachineIdText(const FileSystem& fs) {
  const auto content = fs.ReadFile("etc/machine-id");
  if (!content) return std::nullopt;
  const std::string_view text = StripOneNewline(*content);
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> ReadShortHostName(const FileSystem& fs) {
  const auto content = fs.ReadFile("proc/sys/kernel/hostname");
  if (!content) return std::nullopt;
  std::string_view name = StripOneNewline(*content);
  // Without a dot, find gives npos and the whole name stays; ".lan" becomes an empty name, which
  // ReadLinuxHostFacts leaves out.
  name = name.substr(0, name.find('.'));
  name = name.substr(0, name.find('\0'));
  return std::string(name);
}

bool FitsComputerName(std::string_view name) noexcept { return name.size() <= kMaxComputerName; }

HostFacts ReadLinuxHostFacts(const FileSystem& fs) {
  HostFacts facts;
  facts.processorCount = CountProcessors(fs);
  facts.physicalMemoryBytes = TotalPhysicalMemory(fs);
  const auto name = ReadShortHostName(fs);
  if (name && !name->empty() && FitsComputerName(*name)) {
    // The terminator is not copied: at most 15 bytes are written, so the field's last byte stays
    // zero.
    std::memcpy(facts.computerName.data(), name->data(), name->size());
  }
  facts.machineSid = ReadMachineIdText(fs);
  return facts;
}

}  // namespace machprint
