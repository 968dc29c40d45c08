#ifndef MACHPRINT_COLLECTORS_WINDOWS_ADAPTER_PROTOCOL_H_
#define MACHPRINT_COLLECTORS_WINDOWS_ADAPTER_PROTOCOL_H_

// The GetAdaptersInfo call protocol, written against a narrow seam of the
// two calls so that it is tested over recording fakes as well as over IP
// Helper. Plain C++: it needs no Windows header.

#include <cstdint>

#include "collectors/adapter_facts.h"

namespace machprint {

// Win32 error codes of the adapter list call.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorBufferOverflow = 111;
inline constexpr std::uint32_t kErrorNoData = 232;  // no adapter at all

class AdapterVisitor {
 public:
  virtual ~AdapterVisitor() = default;
  // Returns false to end the walk.
  virtual bool Visit(const AdapterInfo& adapter) = 0;
};

// GetAdaptersInfo and its list.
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

// The list as facts: a size query with no buffer, then one buffer of exactly
// the reported size (none for a reported size of zero or when memory runs
// out), then the list query, made in every case and never retried; the walk
// gets the size that was allocated. Any result but kErrorSuccess with a
// buffer gives the empty list. Throws std::bad_alloc only when the facts
// themselves cannot be held.
AdapterFacts ReadAdapterFacts(AdapterSource& source);

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_WINDOWS_ADAPTER_PROTOCOL_H_
