#ifndef MACHPRINT_COLLECTORS_LINUX_DEVICE_BUS_H_
#define MACHPRINT_COLLECTORS_LINUX_DEVICE_BUS_H_

#include <string>
#include <string_view>

#include "collectors/linux/file_system.h"

namespace machprint {

// Whether the device behind a sysfs "device" link sits on USB: its resolved
// path passes through a USB host controller
// ("/sys/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0/..."). Drives and
// network interfaces on USB (sticks, docks, adapters, tethered phones) come
// and go with the cable, so neither the disks nor the adapters count them.
// False when the link cannot be resolved.
bool SitsOnUsb(const FileSystem& fs, const std::string& deviceLink);

// The same test on a path already resolved by FileSystem::RealPath.
bool IsUsbDevicePath(std::string_view resolved) noexcept;

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_LINUX_DEVICE_BUS_H_
