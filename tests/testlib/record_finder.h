#ifndef MACHPRINT_TESTS_TESTLIB_RECORD_FINDER_H_
#define MACHPRINT_TESTS_TESTLIB_RECORD_FINDER_H_

#include <cstddef>
#include <cstdint>

#include "core/hardware_id.h"
#include "record/machine_record.h"

namespace machprint::testing {

// Learns where a call made its record, so that a test can read those bytes
// once the call has returned, and passes everything on to `inner` (if any).
// `address` stays 0 when no call got as far as making the record.
class RecordFinder final : public RecordObserver {
 public:
  explicit RecordFinder(RecordObserver* inner = nullptr) noexcept : inner_(inner) {}

  void OnRecordMade(const MachineRecord& record) noexcept override {
    address = reinterpret_cast<std::uintptr_t>(&record);
    if (inner_ != nullptr) inner_->OnRecordMade(record);
  }
  void OnRecord(const MachineRecord& record, std::size_t digestedLength) override {
    if (inner_ != nullptr) inner_->OnRecord(record, digestedLength);
  }
  void OnFailure(const char* reason) noexcept override {
    if (inner_ != nullptr) inner_->OnFailure(reason);
  }
  void OnInventoryComposition(const InventoryComposition& composition) override {
    if (inner_ != nullptr) inner_->OnInventoryComposition(composition);
  }

  std::uintptr_t address = 0;

 private:
  RecordObserver* inner_;
};

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_RECORD_FINDER_H_
