#ifndef MACHPRINT_TOOLS_COMMAND_SUPPORT_H_
#define MACHPRINT_TOOLS_COMMAND_SUPPORT_H_

// What the commands share: computing the identifier on the host platform,
// keeping the record it was computed from, and reporting errors and output
// failures.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/secure_buffer.h"
#include "collectors/environment_facts.h"
#include "core/hardware_id.h"
#include "core/status_mask.h"
#include "record/machine_record.h"

namespace machprint::tool {

struct Identifier {
  std::uint8_t status[kStatusSize] = {};
  std::uint8_t id[kIdSize] = {};
};

// Keeps a copy of the record the identifier was computed from, and wipes it
// when the command is done with it; and where the inventory step put each
// part of the record's text.
class RecordCapture final : public RecordObserver {
 public:
  RecordCapture() noexcept = default;
  ~RecordCapture() override;
  RecordCapture(const RecordCapture&) = delete;
  RecordCapture& operator=(const RecordCapture&) = delete;

  void OnRecord(const MachineRecord& record, std::size_t digestedLength) override;
  void OnInventoryComposition(const InventoryComposition& composition) override;

  const MachineRecord& record() const noexcept { return record_.get(); }
  const InventoryComposition& composition() const noexcept { return composition_; }
  std::size_t digestedLength() const noexcept { return digestedLength_; }
  bool seen() const noexcept { return seen_; }

  // The paths whose facts access control refused during the call.
  void SetRefused(std::vector<std::string> refused) { refused_ = std::move(refused); }
  const std::vector<std::string>& refused() const noexcept { return refused_; }

  // The environment's evidence and instance facts, read on the same
  // platform after the call; its instance facts are wiped with the capture.
  void SetEnvironment(EnvironmentFacts facts);
  const EnvironmentFacts& environment() const noexcept { return environment_; }

 private:
  SecureBuffer<MachineRecord> record_;  // zero until a record is seen
  std::vector<std::string> refused_;
  EnvironmentFacts environment_;
  InventoryComposition composition_;
  std::size_t digestedLength_ = 0;
  bool seen_ = false;
};

// Prints "machprint: <message>" to stderr.
void Fail(const std::string& message);

// Flushes stdout: false when the output could not be written.
bool FlushStdout();

// Flushes stdout: kExitOk, or kExitNoIdentifier with the error printed when
// the output could not be written.
int Flush();

// Runs one collection on the host platform below `root`. Prints the error
// and returns false when there is no identifier.
bool ComputeIdentifier(const std::string& root, Identifier& out);

// The same, keeping the record in `capture`; also false, with the error
// printed, when the library did not report the record. With
// `withEnvironment` the capture also gets the environment, read on the same
// platform after the call; a failure of the moment reading it is printed and
// gives false.
bool ComputeIdentifierAndRecord(const std::string& root, Identifier& out, RecordCapture& capture,
                                bool withEnvironment = false);

}  // namespace machprint::tool

#endif  // MACHPRINT_TOOLS_COMMAND_SUPPORT_H_
