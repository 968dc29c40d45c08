/*
 * Recognises USB devices by "/usb" in the resolved sysfs path, which also matches numbered
 * controllers such as "/usb3".
 */
#include "collectors/linux/device_bus.h"

namespace machprint {

bool SitsOnUsb(const FileSystem& fs, const std::string& deviceLink) {
  const auto path = fs.RealPath(deviceLink);
  return path && IsUsbDevicePath(*path);
}

bool IsUsbDevicePath(std::string_view resolved) noexcept { return resolved.find("/usb") != std::string_view::npos; }

}  // namespace machprint
