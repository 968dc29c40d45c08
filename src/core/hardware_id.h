#ifndef MACHPRINT_CORE_HARDWARE_ID_H_
#define MACHPRINT_CORE_HARDWARE_ID_H_

#include <cstddef>
#include <cstdint>

#include "collectors/inventory_format.h"
#include "collectors/platform.h"
#include "core/status_mask.h"
#include "record/machine_record.h"

namespace machprint {

// Sees the record just before it is wiped on the success path (the CLI's
// inspect and component digests use it; never exposed from the DLL), and
// the reason of a failure when one is known.
class RecordObserver {
 public:
  virtual ~RecordObserver() = default;
  virtual void OnRecord(const MachineRecord& record, std::size_t digestedLength) = 0;
  // "too many open files (EMFILE) listing sys/class/net", "out of memory":
  // why the call is failing, told before it returns false.
  virtual void OnFailure(const char* /*reason*/) noexcept {}
  // Where the inventory step put each section and entry of the text the
  // record stores (offsets into the text as composed, before the record's
  // field cut it); called just before OnRecord.
  virtual void OnInventoryComposition(const InventoryComposition& /*composition*/) {}
  // Where the record lives: told once, as soon as it is made and before any
  // fact is stored in it, on every path that makes it. The record is wiped
  // before the call returns, so that a caller can prove it by reading these
  // bytes afterwards.
  virtual void OnRecordMade(const MachineRecord& /*record*/) noexcept {}
};

// One GetHwid call over the given platform: probe, collect, digest, mask,
// wipe and release, in that order, on the calling thread.
//
// `status` receives kStatusSize (2) bytes and `id` kIdSize (16) bytes. On
// success returns true with the identifier (the OCB tag of the record) in
// `id` and both status bytes masked with it. On any failure (no inventory connection, digest setup
// failing, memory exhausted, a source failing for the moment (SourceFailure:
// no descriptors left), a value that cannot be converted, any exception
// at all) returns false with 16 zero bytes in `id` and the unmasked pair
// (1, indicator) in `status`. A null pointer for either buffer gives false;
// the other buffer, if any, still receives its failure value.
//
// The record lives in this call's stack frame; it, the ciphertext buffer and
// the digest state are zero before their storage is given up, on every path.
bool ComputeHardwareId(Platform& platform, std::uint8_t* status, std::uint8_t* id,
                       RecordObserver* observer = nullptr) noexcept;

// The values a failed call leaves: 16 zero bytes in `id` and the unmasked
// pair (1, indicator) in `status`. Null pointers are skipped. For callers
// that fail before ComputeHardwareId could run (a platform that cannot be
// built); ComputeHardwareId writes them itself.
void WriteFailureResult(std::uint8_t* status, std::uint8_t* id, std::uint8_t indicator) noexcept;

}  // namespace machprint

#endif  // MACHPRINT_CORE_HARDWARE_ID_H_
