#include "collectors/windows/windows_headers.h"

#include "collectors/windows/windows_adapter_source.h"

#include <iphlpapi.h>

#include <cstdint>
#include <cstring>

namespace machprint::win {

static_assert(MAX_ADAPTER_ADDRESS_LENGTH == sizeof(AdapterInfo{}.address));

std::uint32_t WindowsAdapterSource::GetAdaptersInfo(void* buffer, std::uint32_t& size) {
  ULONG length = size;
  const DWORD result = ::GetAdaptersInfo(static_cast<PIP_ADAPTER_INFO>(buffer), &length);
  size = length;
  return result;
}

void WindowsAdapterSource::WalkAdapters(const void* buffer, std::uint32_t size, AdapterVisitor& visitor) {
  if (buffer == nullptr) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
  const std::uintptr_t end = begin + size;
  // The list lives in the one buffer that GetAdaptersInfo filled; Next links
  // point into it. Anything pointing elsewhere is not read.
  auto inside = [&](const IP_ADAPTER_INFO* element) {
    const auto at = reinterpret_cast<std::uintptr_t>(element);
    return at >= begin && at <= end && end - at >= sizeof(IP_ADAPTER_INFO) && at % alignof(IP_ADAPTER_INFO) == 0;
  };
  // The buffer holds at most this many elements, which also bounds a walk
  // along links that would lead back into the list.
  std::size_t remaining = size / sizeof(IP_ADAPTER_INFO);
  for (auto* element = static_cast<const IP_ADAPTER_INFO*>(buffer);
       element != nullptr && remaining > 0 && inside(element); element = element->Next, --remaining) {
    AdapterInfo info;
    info.addressLength = element->AddressLength;
    std::memcpy(info.address, element->Address, sizeof(info.address));
    info.type = element->Type;
    if (!visitor.Visit(info)) return;
  }
}

}  // namespace machprint::win
