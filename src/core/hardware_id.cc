#include "core/hardware_id.h"

#include <cstring>
#include <new>
#include <string>

#include "base/processor_id.h"
#include "base/secure_buffer.h"
#include "collectors/collectors.h"
#include "collectors/source_failure.h"
#include "collectors/vm_probe.h"
#include "core/status_mask.h"
#include "digest/digest_session.h"
#include "digest/ocb.h"

namespace machprint {
namespace {

// The identifier is the tag of the record.
static_assert(kIdSize == kOcbTagSize);

// The record in the frame of the call that owns it. The bytes are left
// untouched until Make() zero-fills them after the inventory step; they are
// wiped when the frame is left, on every path (and by Wipe() earlier).
class RecordStorage {
 public:
  RecordStorage() noexcept = default;
  RecordStorage(const RecordStorage&) = delete;
  RecordStorage& operator=(const RecordStorage&) = delete;

  MachineRecord& Make() noexcept {
    ZeroFillRecord(record_.get());
    made_ = true;
    return record_.get();
  }

  void Wipe() noexcept {
    if (!made_) return;
    record_.Wipe();
    made_ = false;
  }

 private:
  SecureBuffer<MachineRecord> record_{kUninitialized};
  bool made_ = false;
};

// Everything of one call after the probe: collection, record, digest and
// the successful results. `status` already holds (1, indicator) and `id`
// 16 zero bytes. Returns false, or throws, on failure; whatever was made is released by
// the owners above as the frame unwinds, and the record by the caller.
bool CollectAndDigest(Platform& platform, const CpuidReader& cpu, const std::uint8_t pair[2], std::uint8_t* status,
                      std::uint8_t* id, RecordObserver* observer, RecordStorage& storage) {
  const std::uint8_t indicator = pair[1];

  std::string text;
  // Only an observer needs to know where each part went.
  InventoryComposition composition;
  if (!CollectInventoryText(platform.Inventory(indicator == 0), indicator, text,
                            observer != nullptr ? &composition : nullptr)) {
    return false;
  }

  MachineRecord& record = storage.Make();
  if (observer != nullptr) observer->OnRecordMade(record);
  const std::size_t stored = StoreInventoryText(record, text);
  CollectHostFacts(platform.Host(), cpu, record);
  CollectAdapterTable(platform.Adapters(), record);
  // Clearing comes after every collector, and the status copy after it.
  if (indicator != 0) ClearVirtualMachineFacts(record);
  CopyStatus(record, pair);

  const std::uint8_t nonce[kOcbNonceSize] = {};
  std::uint8_t tag[kIdSize] = {};
  // OcbEncrypt's scratch: never read, wiped before it is freed.
  SecureBuffer<std::uint8_t[]> ciphertext(kRecordSize);
  DigestSession digest;
  // Memory for the context or the state that cannot be had is
  // std::bad_alloc, which fails the call.
  OcbSetup(digest.holder());

  const std::size_t digested = DigestedLength(stored);
  // Allocates nothing and cannot fail (ocb.h).
  OcbEncrypt(nonce, record.bytes, *digest.holder().state, static_cast<std::uint32_t>(digested), ciphertext.data(), tag);

  if (observer != nullptr) {
    observer->OnInventoryComposition(composition);
    observer->OnRecord(record, digested);
  }

  storage.Wipe();
  ciphertext.Wipe();
  std::memcpy(id, tag, kIdSize);
  MaskStatusPair(status, id);
  ciphertext.Release();
  digest.Release();
  return true;
}

}  // namespace

bool ComputeHardwareId(Platform& platform, std::uint8_t* status, std::uint8_t* id, RecordObserver* observer) noexcept {
  // Both buffers hold their failure values from the start, so every early
  // return below leaves them right.
  std::uint8_t pair[2] = {1, 0};
  WriteFailureResult(status, id, pair[1]);

  // The record lives in this frame rather than in the callee's, so that the
  // exception handling below never runs on top of an unwiped record.
  RecordStorage storage;
  bool succeeded = false;
  try {
    if (status != nullptr) {
      // One read of each CPUID leaf for the whole call (CachedCpuid).
      const CachedCpuid cpu(platform.Cpu());
      pair[1] = VmProbe(cpu);
      status[1] = pair[1];
      if (id != nullptr) succeeded = CollectAndDigest(platform, cpu, pair, status, id, observer, storage);
    }
  } catch (const SourceFailure& failure) {
    // A source that could not read the system for the moment (no
    // descriptors or memory left): the call fails rather than go on without
    // the fact and give another identifier.
    succeeded = false;
    if (observer != nullptr) observer->OnFailure(failure.what());
  } catch (const std::bad_alloc&) {
    succeeded = false;
    if (observer != nullptr) observer->OnFailure("out of memory");
  } catch (...) {
    // A value that could not be converted, or anything else a platform
    // source throws: the call ends as a failure. Nothing may cross the C
    // boundary of the entry point.
    succeeded = false;
  }

  if (!succeeded) {
    storage.Wipe();
    WriteFailureResult(status, id, pair[1]);
  }
  return succeeded;
}

void WriteFailureResult(std::uint8_t* status, std::uint8_t* id, std::uint8_t indicator) noexcept {
  if (id != nullptr) std::memset(id, 0, kIdSize);
  if (status != nullptr) {
    status[0] = 1;
    status[1] = indicator;
  }
}

}  // namespace machprint
