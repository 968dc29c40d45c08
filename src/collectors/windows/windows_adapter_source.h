#ifndef MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_ADAPTER_SOURCE_H_
#define MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_ADAPTER_SOURCE_H_

#include "collectors/windows/adapter_protocol.h"

namespace machprint::win {

// The adapter list from IP Helper's GetAdaptersInfo.
class WindowsAdapterSource final : public AdapterSource {
 public:
  std::uint32_t GetAdaptersInfo(void* buffer, std::uint32_t& size) override;
  // Walks the IP_ADAPTER_INFO elements along Next. An element that does not
  // lie wholly inside the buffer ends the walk.
  void WalkAdapters(const void* buffer, std::uint32_t size, AdapterVisitor& visitor) override;
};

}  // namespace machprint::win

#endif  // MACHPRINT_COLLECTORS_WINDOWS_WINDOWS_ADAPTER_SOURCE_H_
