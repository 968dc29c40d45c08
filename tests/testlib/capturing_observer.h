#ifndef MACHPRINT_TESTS_TESTLIB_CAPTURING_OBSERVER_H_
#define MACHPRINT_TESTS_TESTLIB_CAPTURING_OBSERVER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/hardware_id.h"
#include "record/machine_record.h"

namespace machprint::testing {

// Keeps a copy of the record a call digested and the digested length.
class CapturingObserver final : public RecordObserver {
 public:
  void OnRecord(const MachineRecord& record, std::size_t digestedLength) override {
    bytes.assign(record.bytes, record.bytes + kRecordSize);
    length = digestedLength;
  }

  std::vector<std::uint8_t> bytes;
  std::size_t length = 0;
};

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_CAPTURING_OBSERVER_H_
