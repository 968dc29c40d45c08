#include "collectors/linux/linux_platform.h"

#include <utility>

namespace machprint {
namespace {

std::unique_ptr<PermanentAddressProvider> MakePermanentAddressProvider(const RootedFileSystem& fs) {
  if (fs.IsLiveSystem()) return std::make_unique<EthtoolPermanentAddress>();
  return std::make_unique<FilePermanentAddress>(fs);
}

}  // namespace

LinuxPlatform::LinuxPlatform(std::string root)
    : fs_(std::move(root)),
      permanent_(MakePermanentAddressProvider(fs_)),
      inventory_(fs_),
      host_(fs_),
      adapters_(fs_, *permanent_) {}

}  // namespace machprint
