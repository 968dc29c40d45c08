#include "collectors/linux/linux_platform.h"

#include <utility>

#include "collectors/linux/environment_source.h"

namespace machprint {
namespace {

std::unique_ptr<PermanentAddressProvider> MakePermanentAddressProvider(const RootedFileSystem& fs) {
  if (fs.IsLiveSystem()) return std::make_unique<EthtoolPermanentAddress>();
  return std::make_unique<FilePermanentAddress>(fs);
}

}  // namespace

LinuxPlatform::LinuxPlatform(std::string root) : fs_(std::move(root)), permanent_(MakePermanentAddressProvider(fs_)) {}

AdapterFacts LinuxPlatform::Adapters() { return AdapterFactsOf(ListPhysicalAdapters(fs_, *permanent_)); }

EnvironmentFacts LinuxPlatform::Environment() { return ReadEnvironmentFacts(fs_); }

#if defined(__aarch64__)
const CpuidReader& LinuxPlatform::Cpu() {
  if (!cpu_) {
    // The registers' MRS answers belong to the machine this runs on only.
    const bool live = fs_.IsLiveSystem();
    cpu_.emplace(fs_, live ? Arm64ReadMidr() : std::nullopt, live ? Arm64ReadRevidr() : std::nullopt);
  }
  return *cpu_;
}
#else
const CpuidReader& LinuxPlatform::Cpu() { return cpu_; }
#endif

}  // namespace machprint
