#ifndef MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_HOST_SOURCE_H_
#define MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_HOST_SOURCE_H_

#include "collectors/windows/windows_headers.h"

#include "collectors/windows/host_protocol.h"

namespace machprint::win {

// The Win32 host calls: system information, memory status, computer name
// and the local account lookup.
class WindowsHostSource final : public HostSource {
 public:
  std::uint32_t NumberOfProcessors() override;
  bool TotalPhysicalMemory(std::uint64_t& bytes) override;
  void ComputerName(char* field) override;
  bool LookupAccountName(const char* accountName, std::uint8_t* sid, std::uint32_t& sidSize, char* domain,
                         std::uint32_t& domainSize) override;
  std::uint32_t LastError() override;
  bool ConvertSidToString(const std::uint8_t* sid, char*& text) override;
  void FreeSidText(char* text) noexcept override;

 private:
  // GetLastError as it stood right after the last account lookup.
  std::uint32_t lastError_ = 0;
};

}  // namespace machprint::win

#endif  // MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_HOST_SOURCE_H_
