#ifndef MACHPRINT_TESTS_TESTLIB_FAKE_ADAPTERS_H_
#define MACHPRINT_TESTS_TESTLIB_FAKE_ADAPTERS_H_

// A recording AdapterSource over a list of adapters. Without overrides it
// behaves like GetAdaptersInfo: 111 and the needed size for a missing or too
// small buffer, 232 (no data) when there are no adapters, 0 after writing the
// whole list into the buffer. WalkAdapters reads the list back out of the
// buffer it is given, so a walk over the wrong buffer shows. Either call can
// be made to fail (failCall); the fake's own allocations are exempt from the
// tracking allocator's numbering.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/little_endian.h"
#include "collectors/windows/adapter_protocol.h"
#include "testlib/event_log.h"
#include "testlib/fake_platform.h"
#include "testlib/tracking_allocator.h"

namespace machprint::testing {

// The list in the buffer: one 16-byte element per adapter (address length,
// eight address bytes, type), little-endian.
inline constexpr std::uint32_t kFakeAdapterElementSize = 16;

// What the fake saw of one GetAdaptersInfo call.
struct AdapterQuery {
  bool buffer = false;
  std::uint32_t sizeIn = 0;
  std::uint32_t result = 0;
  std::uint32_t sizeOut = 0;
};

struct FakeAdapterData {
  std::vector<AdapterInfo> adapters;
  // Overrides of what the first (size) and second (list) call answer, with
  // the size written back. The list is written only when the result is 0.
  std::optional<std::uint32_t> sizeQueryResult;
  std::optional<std::uint32_t> sizeQuerySize;
  std::optional<std::uint32_t> listQueryResult;
  std::optional<std::uint32_t> listQuerySize;
  // The call numbered so fails with error 50 (CallFaults; 0: none).
  long failCall = 0;

  static FakeAdapterData Of(std::vector<AdapterInfo> adapters) {
    FakeAdapterData d;
    d.adapters = std::move(adapters);
    return d;
  }
};

class FakeAdapterSource final : public AdapterSource {
 public:
  explicit FakeAdapterSource(FakeAdapterData data) : data_(std::move(data)), faults_(data_.failCall) {}

  std::uint32_t neededSize() const {
    return static_cast<std::uint32_t>(data_.adapters.size()) * kFakeAdapterElementSize;
  }

  std::uint32_t GetAdaptersInfo(void* buffer, std::uint32_t& size) override {
    tracking::ExemptScope exempt;
    AdapterQuery q;
    q.buffer = buffer != nullptr;
    q.sizeIn = size;
    const bool first = queries_.empty();
    const std::optional<std::uint32_t>& result = first ? data_.sizeQueryResult : data_.listQueryResult;
    const std::optional<std::uint32_t>& sizeOut = first ? data_.sizeQuerySize : data_.listQuerySize;
    if (faults_.Fails(first ? "GetAdaptersInfo size" : "GetAdaptersInfo list")) {
      q.result = kErrorNotSupported;
    } else if (result) {
      q.result = *result;
      // The list goes into the buffer as far as the size that came with it
      // allows; the size written back may then say anything.
      if (*result == kErrorSuccess && buffer != nullptr) WriteList(buffer, size);
      if (sizeOut) size = *sizeOut;
    } else if (data_.adapters.empty()) {
      q.result = kErrorNoData;
    } else if (buffer == nullptr || size < neededSize()) {
      q.result = kErrorBufferOverflow;
      size = sizeOut ? *sizeOut : neededSize();
    } else {
      q.result = kErrorSuccess;
      WriteList(buffer, size);
    }
    q.sizeOut = size;
    queries_.push_back(q);
    log_.Add(std::string("GetAdaptersInfo ") + (q.buffer ? "buffer" : "null") + " size=" + std::to_string(q.sizeIn) +
             " -> " + std::to_string(q.result));
    return q.result;
  }

  void WalkAdapters(const void* buffer, std::uint32_t size, AdapterVisitor& visitor) override {
    {
      tracking::ExemptScope exempt;
      log_.Add("WalkAdapters size=" + std::to_string(size));
    }
    walkedFilledBuffer_ = buffer != nullptr && buffer == filled_;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    for (std::uint32_t i = 0; i < written_ && (i + 1) * kFakeAdapterElementSize <= size; ++i) {
      const std::uint8_t* e = bytes + i * kFakeAdapterElementSize;
      AdapterInfo info;
      info.addressLength = LoadLe32(e);
      std::memcpy(info.address, e + 4, 8);
      info.type = LoadLe32(e + 12);
      ++visited_;
      if (!visitor.Visit(info)) {
        stoppedByVisitor_ = true;
        return;
      }
    }
  }

  const EventLog& log() const { return log_; }
  // The calls that can fail, in the order made (CallFaults).
  const std::vector<std::string>& calls() const { return faults_.calls(); }
  const std::vector<AdapterQuery>& queries() const { return queries_; }
  int visited() const { return visited_; }
  bool stoppedByVisitor() const { return stoppedByVisitor_; }
  bool walkedFilledBuffer() const { return walkedFilledBuffer_; }

 private:
  // Writes as much of the list as `size` allows (all of it when the size is
  // right); writing every byte lets the address sanitizer catch a buffer that
  // is smaller than the size that came with it.
  void WriteList(void* buffer, std::uint32_t size) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::memset(bytes, 0xA5, size);
    written_ = 0;
    for (const AdapterInfo& a : data_.adapters) {
      if ((written_ + 1) * kFakeAdapterElementSize > size) break;
      std::uint8_t* e = bytes + written_ * kFakeAdapterElementSize;
      StoreLe32(e, a.addressLength);
      std::memcpy(e + 4, a.address, 8);
      StoreLe32(e + 12, a.type);
      ++written_;
    }
    filled_ = buffer;
  }

  FakeAdapterData data_;
  CallFaults faults_;
  EventLog log_;
  std::vector<AdapterQuery> queries_;
  const void* filled_ = nullptr;
  std::uint32_t written_ = 0;
  int visited_ = 0;
  bool stoppedByVisitor_ = false;
  bool walkedFilledBuffer_ = false;
};

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_FAKE_ADAPTERS_H_
