#ifndef MACHPRINT_COLLECTORS_LINUX_LINUX_HOST_SOURCE_H_
#define MACHPRINT_COLLECTORS_LINUX_LINUX_HOST_SOURCE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collectors/host_source.h"
#include "collectors/linux/file_system.h"

namespace machprint {

// The text that stands for the machine's security identifier on Linux:
// /etc/machine-id without its newline. Nothing when it is missing, empty,
// holds a zero byte or is longer than a lookup blob can carry.
std::optional<std::string> ReadMachineIdText(const FileSystem& fs);

// The short host name: /proc/sys/kernel/hostname up to its first dot.
std::optional<std::string> ReadShortHostName(const FileSystem& fs);

// Whether a short host name fits the computer name field (NetBIOS names stop
// at 15 characters); one that does not is left out of the record.
bool FitsComputerName(std::string_view name) noexcept;

// Host facts from procfs and sysfs. The account lookup hands out an opaque
// blob that carries the machine-id text; only ConvertSidToString of this
// source reads it. The text read for a lookup that answers with the sizes it
// needs is kept for the next lookup with buffers, which uses it instead of
// reading the file again and then lets it go, as the adapter source keeps
// its listing. A lookup without buffers always reads the file.
class LinuxHostSource final : public HostSource {
 public:
  explicit LinuxHostSource(const FileSystem& fs) : fs_(fs) {}

  std::uint32_t NumberOfProcessors() override;
  bool TotalPhysicalMemory(std::uint64_t& bytes) override;
  void ComputerName(char* field) override;
  bool LookupAccountName(const char* accountName, std::uint8_t* sid, std::uint32_t& sidSize, char* domain,
                         std::uint32_t& domainSize) override;
  std::uint32_t LastError() override { return lastError_; }
  bool ConvertSidToString(const std::uint8_t* sid, char*& text) override;
  void FreeSidText(char* text) noexcept override;

 private:
  const FileSystem& fs_;
  std::uint32_t lastError_ = 0;
  std::optional<std::string> keptIdText_;
};

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_LINUX_LINUX_HOST_SOURCE_H_
