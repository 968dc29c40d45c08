#ifndef MACHPRINT_COLLECTORS_WINDOWS_HOST_PROTOCOL_H_
#define MACHPRINT_COLLECTORS_WINDOWS_HOST_PROTOCOL_H_

// The call protocol of the host facts (system information, memory status,
// computer name and the local account lookup), written against a narrow
// seam of the calls so that it is tested over recording fakes as well as
// over the Win32 calls. Plain C++: it needs no Windows header.

#include <cstdint>

#include "collectors/host_fact_values.h"

namespace machprint {

// Win32 error codes of the account calls, as LastError() reports them.
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorNoneMapped = 1332;  // no account of that name
inline constexpr std::uint32_t kErrorInvalidSid = 1337;

// The host calls.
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

// The host facts, in this order: the processor count; the memory status
// (absent when the call fails); the computer name into a zero-filled
// 16-byte field, whatever the call leaves there; then the machine SID text.
//
// The SID is that of the account named by the field's text, its last byte
// forced to zero so that the lookup never reads past the field. The lookup
// is a size query with no buffers, which must fail with
// kErrorInsufficientBuffer and nonzero sizes; then one zero-filled buffer of
// exactly each reported size and the lookup with them, never retried; then
// the conversion, whose text is released with FreeSidText. Any step that
// fails, a buffer that cannot be had, or a text of 64 characters or more
// (which the record cannot hold; it is read no further) leaves the SID
// absent. Throws nothing the calls do not throw.
HostFacts ReadHostFacts(HostSource& source);

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_WINDOWS_HOST_PROTOCOL_H_
