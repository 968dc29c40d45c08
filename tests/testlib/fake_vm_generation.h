#ifndef MACHPRINT_TESTS_TESTLIB_FAKE_VM_GENERATION_H_
#define MACHPRINT_TESTS_TESTLIB_FAKE_VM_GENERATION_H_

// A recording fake of the VM generation counter's three calls. Without
// overrides it is a device that opens and answers with `id` in full; each
// call is logged ("Open <path>", "Control <code> <output size>",
// "Close <handle>").

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "collectors/windows/vm_generation_protocol.h"
#include "testlib/event_log.h"

namespace machprint::testing {

struct FakeVmGenerationData {
  std::array<std::uint8_t, 16> id = {};
  std::optional<std::uint32_t> openError;     // Open fails with this
  std::optional<std::uint32_t> controlError;  // Control fails with this
  std::optional<std::uint32_t> returned;      // bytes Control reports written (all 16 by default)
};

class FakeVmGenerationCalls final : public VmGenerationCalls {
 public:
  explicit FakeVmGenerationCalls(FakeVmGenerationData data) : data_(data) {}

  bool Open(const wchar_t* path, DeviceHandle& handle, std::uint32_t& error) override {
    std::string narrow;
    for (const wchar_t* c = path; *c != 0; ++c) narrow.push_back(static_cast<char>(*c));
    log.Add("Open " + narrow);
    if (data_.openError) {
      error = *data_.openError;
      return false;
    }
    handle = &token_;
    ++open_;
    return true;
  }

  bool Control(DeviceHandle handle, std::uint32_t code, void* output, std::uint32_t outputSize, std::uint32_t& returned,
               std::uint32_t& error) override {
    log.Add("Control " + std::to_string(code) + " " + std::to_string(outputSize) +
            (handle == &token_ ? "" : " on a handle it did not open"));
    if (data_.controlError) {
      error = *data_.controlError;
      return false;
    }
    const std::uint32_t written = data_.returned.value_or(static_cast<std::uint32_t>(data_.id.size()));
    std::memcpy(output, data_.id.data(), written < outputSize ? written : outputSize);
    returned = written;
    return true;
  }

  void Close(DeviceHandle handle) noexcept override {
    log.Add(handle == &token_ ? "Close device" : "Close a handle it did not open");
    --open_;
  }

  // Handles opened and not closed.
  int open() const { return open_; }

  EventLog log;

 private:
  FakeVmGenerationData data_;
  int token_ = 0;
  int open_ = 0;
};

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_FAKE_VM_GENERATION_H_
