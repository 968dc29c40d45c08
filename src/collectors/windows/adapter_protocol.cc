// The two-call sizing protocol of the adapter list.

#include "collectors/windows/adapter_protocol.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "collectors/collectors.h"
#include "record/machine_record.h"

namespace machprint {
namespace {

// Copies the list in list order. The walk ends where the table's would:
// once 32 elements pass the filters the rest are not looked at. Memory
// running out for the copy is a failed allocation of the step, as the
// buffer's would be: no adapter, and the call goes on.
class ListCopier final : public AdapterVisitor {
 public:
  explicit ListCopier(AdapterFacts& facts) noexcept : facts_(facts) {}
  bool Visit(const AdapterInfo& adapter) override {
    if (accepted_ == kAdapterSlotCount) return false;
    try {
      facts_.adapters.push_back(adapter);
    } catch (const std::bad_alloc&) {
      facts_.adapters.clear();
      return false;
    }
    if (AcceptAdapter(adapter)) ++accepted_;
    return true;
  }

 private:
  AdapterFacts& facts_;
  std::size_t accepted_ = 0;
};

}  // namespace

AdapterFacts ReadAdapterFacts(AdapterSource& source) {
  AdapterFacts facts;
  // Size query with no buffer, then one buffer of exactly the reported size.
  // A reported size of zero gives no buffer: there would be no list to walk.
  std::uint32_t size = 0;
  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint32_t bufferSize = 0;
  if (source.GetAdaptersInfo(nullptr, size) == kErrorBufferOverflow && size != 0) {
    buffer.reset(new (std::nothrow) std::uint8_t[size]);
    if (buffer) bufferSize = size;
  }

  // The list query is made in every case, with or without a buffer. There is
  // no retry when the list grew in between.
  const std::uint32_t result = source.GetAdaptersInfo(buffer.get(), size);
  if (result == kErrorSuccess && buffer) {
    ListCopier copier(facts);
    // The walk gets the size that was allocated, not whatever the query wrote
    // back into `size`.
    source.WalkAdapters(buffer.get(), bufferSize, copier);
  }
  return facts;
}

}  // namespace machprint
