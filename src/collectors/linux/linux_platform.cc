/*
 * Ties the Linux sources to one file system, decorated or plain, and picks by the root whether
 * hardware is asked directly or read from the tree.
 */
#include "collectors/linux/linux_platform.h"

#include <utility>

#include "collectors/linux/environment_source.h"

namespace machprint {
namespace {

std::unique_ptr<PermanentAddressProvider> MakePermanentAddressProvider(bool live, const FileSystem& files) {
  if (live) return std::make_unique<EthtoolPermanentAddress>();
  return std::make_unique<FilePermanentAddress>(files);
}

}  // namespace

// Members are built in declaration order, each from earlier ones: files_ needs decorated_, and
// permanent_ may keep a reference to files_, so reordering them would break this.
LinuxPlatform::LinuxPlatform(std::string root, const FileSystemDecorator& decorate)
    : fs_(std::move(root)),
      decorated_(decorate ? decorate(fs_) : nullptr),
      files_(decorated_ ? *decorated_ : static_cast<const FileSystem&>(fs_)),
      permanent_(MakePermanentAddressProvider(fs_.IsLiveSystem(), files_)) {}

AdapterFacts LinuxPlatform::Adapters() { return AdapterFactsOf(ListPhysicalAdapters(files_, *permanent_)); }

EnvironmentFacts LinuxPlatform::Environment() { return ReadEnvironmentFacts(files_); }

#if defined(__aarch64__)
const CpuidReader& LinuxPlatform::Cpu() {
  // Built once and then reused; if construction throws, cpu_ stays empty and the next call tries
  // again.
  if (!cpu_) {
    // The registers' MRS answers belong to the machine this runs on only.
    const bool live = fs_.IsLiveSystem();
    cpu_.emplace(files_, live ? Arm64ReadMidr() : std::nullopt, live ? Arm64ReadRevidr() : std::nullopt);
  }
  return *cpu_;
}
#else
const CpuidReader& LinuxPlatform::Cpu() { return cpu_; }
#endif

}  // namespace machprint
