#include "collectors/linux/device_bus.h"

namespace machprint {

bool SitsOnUsb(const FileSystem& fs, const std::string& deviceLink) {
  const auto path = fs.RealPath(deviceLink);
  return path && path->find("/usb") != std::string::npos;
}

}  // namespace machprint
