#ifndef MACHPRINT_COLLECTORS_HOST_SOURCE_H_
#define MACHPRINT_COLLECTORS_HOST_SOURCE_H_

#include <cstdint>

namespace machprint {

// Win32 error codes of the account calls, as LastError() reports them.
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorNoneMapped = 1332;  // no account of that name
inline constexpr std::uint32_t kErrorInvalidSid = 1337;

// The platform side of the host facts: system information, memory status,
// computer name and the local account lookup. CPUID comes through the
// platform's CpuidReader.
class HostSource {
 public:
  virtual ~HostSource() = default;

  // GetSystemInfo: dwNumberOfProcessors. Has no failure result.
  virtual std::uint32_t NumberOfProcessors() = 0;

  // GlobalMemoryStatusEx (dwLength 64): ullTotalPhys in bytes. Returns false
  // when the system reports failure.
  virtual bool TotalPhysicalMemory(std::uint64_t& bytes) = 0;

  // GetComputerNameA with `field` (16 bytes, zero on entry) as the buffer
  // and a size of 16 characters including the terminator. A call that
  // writes nothing leaves the field zero.
  virtual void ComputerName(char* field) = 0;

  // LookupAccountNameA on the local system. `sid` and `domain` may be null
  // (the size query); the sizes are read and updated as the platform does.
  // Returns true on success; on failure LastError() tells why, and
  // kErrorInsufficientBuffer comes with the sizes needed.
  virtual bool LookupAccountName(const char* accountName, std::uint8_t* sid, std::uint32_t& sidSize, char* domain,
                                 std::uint32_t& domainSize) = 0;
  virtual std::uint32_t LastError() = 0;

  // ConvertSidToStringSidA. On success `text` is a zero-terminated string
  // owned by the caller until FreeSidText (LocalFree) releases it.
  virtual bool ConvertSidToString(const std::uint8_t* sid, char*& text) = 0;
  virtual void FreeSidText(char* text) noexcept = 0;
};

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_HOST_SOURCE_H_
