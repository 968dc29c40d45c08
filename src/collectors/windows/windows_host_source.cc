#include "collectors/windows/windows_headers.h"

#include "collectors/windows/windows_host_source.h"

#include <sddl.h>

namespace machprint::win {

// GlobalMemoryStatusEx rejects a structure whose dwLength is not its size.
static_assert(sizeof(MEMORYSTATUSEX) == 64);
// The record's name field holds 15 characters and the terminator.
constexpr DWORD kComputerNameCapacity = 16;

std::uint32_t WindowsHostSource::NumberOfProcessors() {
  SYSTEM_INFO info = {};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

bool WindowsHostSource::TotalPhysicalMemory(std::uint64_t& bytes) {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  const BOOL ok = GlobalMemoryStatusEx(&status);
  bytes = ok ? status.ullTotalPhys : 0;
  return ok != FALSE;
}

void WindowsHostSource::ComputerName(char* field) {
  DWORD size = kComputerNameCapacity;
  GetComputerNameA(field, &size);
}

bool WindowsHostSource::LookupAccountName(const char* accountName, std::uint8_t* sid, std::uint32_t& sidSize,
                                          char* domain, std::uint32_t& domainSize) {
  DWORD sidBytes = sidSize;
  DWORD domainChars = domainSize;
  SID_NAME_USE use = SidTypeUnknown;
  const BOOL ok = LookupAccountNameA(nullptr, accountName, sid, &sidBytes, domain, &domainChars, &use);
  // Read before anything else can touch the thread's last error.
  lastError_ = ok ? ERROR_SUCCESS : GetLastError();
  sidSize = sidBytes;
  domainSize = domainChars;
  return ok != FALSE;
}

std::uint32_t WindowsHostSource::LastError() { return lastError_; }

bool WindowsHostSource::ConvertSidToString(const std::uint8_t* sid, char*& text) {
  LPSTR converted = nullptr;
  // The routine only reads the SID; its parameter is not const-qualified.
  const BOOL ok = ConvertSidToStringSidA(const_cast<std::uint8_t*>(sid), &converted);
  text = ok ? converted : nullptr;
  if (!ok && converted != nullptr) LocalFree(converted);
  return ok != FALSE;
}

void WindowsHostSource::FreeSidText(char* text) noexcept {
  if (text != nullptr) LocalFree(text);
}

}  // namespace machprint::win
