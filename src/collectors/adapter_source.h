#ifndef MACHPRINT_COLLECTORS_ADAPTER_SOURCE_H_
#define MACHPRINT_COLLECTORS_ADAPTER_SOURCE_H_

#include <cstdint>

namespace machprint {

// Win32 error codes of the adapter list call.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorBufferOverflow = 111;
inline constexpr std::uint32_t kErrorNoData = 232;  // no adapter at all

// What the adapter filters read of one list element.
struct AdapterInfo {
  std::uint32_t addressLength = 0;
  std::uint8_t address[8] = {};
  // IANA interface type: 6 Ethernet, 9 token ring, 15 FDDI, 23 PPP,
  // 24 software loopback, 71 IEEE 802.11.
  std::uint32_t type = 0;
};

class AdapterVisitor {
 public:
  virtual ~AdapterVisitor() = default;
  // Returns false to end the walk.
  virtual bool Visit(const AdapterInfo& adapter) = 0;
};

// The platform side of the adapter table: GetAdaptersInfo and its list.
class AdapterSource {
 public:
  virtual ~AdapterSource() = default;

  // GetAdaptersInfo: `buffer` may be null. Returns kErrorSuccess after
  // filling the buffer with the list, kErrorBufferOverflow with the needed
  // size in `size` when the buffer is missing or too small, anything else
  // when no list was delivered.
  virtual std::uint32_t GetAdaptersInfo(void* buffer, std::uint32_t& size) = 0;

  // Visits the elements of a list that GetAdaptersInfo put in `buffer`, in
  // list order (along Next), until the visitor returns false.
  virtual void WalkAdapters(const void* buffer, std::uint32_t size, AdapterVisitor& visitor) = 0;
};

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_ADAPTER_SOURCE_H_
