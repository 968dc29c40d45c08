#include "tools/command_support.h"

#include <cstdio>
#include <cstring>

#include "base/secure_wipe.h"
#include "collectors/source_failure.h"
#include "tools/cli_format.h"
#include "tools/host_platform.h"

namespace machprint::tool {
namespace {

// Passes the record and the text's composition on to the capture, if any,
// and keeps the reason of a failure for the message.
class CallObserver final : public RecordObserver {
 public:
  explicit CallObserver(RecordCapture* capture) noexcept : capture_(capture) {}

  void OnRecord(const MachineRecord& record, std::size_t digestedLength) override {
    if (capture_ != nullptr) capture_->OnRecord(record, digestedLength);
  }
  void OnInventoryComposition(const InventoryComposition& composition) override {
    if (capture_ != nullptr) capture_->OnInventoryComposition(composition);
  }
  void OnFailure(const char* reason) noexcept override {
    try {
      reason_ = reason;
    } catch (...) {
      reason_.clear();  // no memory for the text: the message goes without it
    }
  }

  const std::string& reason() const noexcept { return reason_; }

 private:
  RecordCapture* capture_;
  std::string reason_;
};

bool Compute(const std::string& root, Identifier& out, RecordCapture* capture, bool withEnvironment) {
  std::string error;
  auto platform = MakeHostPlatform(root, error);
  if (!platform) {
    Fail("the identifier could not be computed: " + EscapeText(error));
    return false;
  }
  CallObserver observer(capture);
  if (!ComputeHardwareId(*platform, out.status, out.id, &observer)) {
    if (!observer.reason().empty()) {
      Fail("the identifier could not be computed: " + EscapeText(observer.reason()));
    } else if (const std::string folder = MissingInventoryFolder(*platform); !folder.empty()) {
      std::string where = root.empty() ? "/" : EscapeText(root);
      if (where.back() != '/') where += '/';
      where += folder;
      Fail("the identifier could not be computed: there is no " + where +
           " folder, which the firmware, disk and adapter inventory is read from (mount sysfs there, or compute "
           "the identifier outside)");
    } else {
      Fail(
          "the identifier could not be computed (the firmware and disk inventory could not be read, "
          "or the computation failed)");
    }
    return false;
  }
  if (capture != nullptr) {
    // On the same platform, so that explain describes the machine the
    // identifier was computed on; a failure of the moment fails explain.
    try {
      if (withEnvironment) capture->SetEnvironment(platform->Environment());
    } catch (const SourceFailure& e) {
      Fail("the environment could not be read: " + EscapeText(e.what()));
      return false;
    }
    capture->SetRefused(RefusedFacts(*platform));
  }
  return true;
}

}  // namespace

void RecordCapture::OnRecord(const MachineRecord& record, std::size_t digestedLength) {
  std::memcpy(record_.get().bytes, record.bytes, kRecordSize);
  digestedLength_ = digestedLength;
  seen_ = true;
}

RecordCapture::~RecordCapture() { SetEnvironment({}); }

void RecordCapture::SetEnvironment(EnvironmentFacts facts) {
  // A wipe by hand that stays: the IDs are strings of the collectors' plain
  // facts (EnvironmentFacts), which no SecureBuffer can own.
  SecureWipe(environment_.containerId.data(), environment_.containerId.size());
  if (environment_.vmGenerationId) SecureWipe(environment_.vmGenerationId->data(), environment_.vmGenerationId->size());
  environment_ = std::move(facts);
}

void RecordCapture::OnInventoryComposition(const InventoryComposition& composition) { composition_ = composition; }

void Fail(const std::string& message) { std::fprintf(stderr, "machprint: %s\n", message.c_str()); }

bool FlushStdout() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

int Flush() {
  if (!FlushStdout()) {
    Fail("writing the output failed");
    return kExitNoIdentifier;
  }
  return kExitOk;
}

bool ComputeIdentifier(const std::string& root, Identifier& out) { return Compute(root, out, nullptr, false); }

bool ComputeIdentifierAndRecord(const std::string& root, Identifier& out, RecordCapture& capture,
                                bool withEnvironment) {
  if (!Compute(root, out, &capture, withEnvironment)) return false;
  if (!capture.seen()) {
    Fail("the library did not report the record");
    return false;
  }
  return true;
}

}  // namespace machprint::tool
