#ifndef MACHPRINT_EXPLAIN_WARNINGS_H_
#define MACHPRINT_EXPLAIN_WARNINGS_H_

// What explain says about the values of a record: placeholders that identify
// nothing, values the sources did not report, and the kinds of hardware
// address. The texts are part of the tool's output.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/inventory_format.h"
#include "explain/components.h"

namespace machprint {

// Values firmware and disks report when the maker filled in nothing real:
// empty, a known filler text, or all zeros or all F whatever the separators.
bool IsPlaceholder(std::string_view value);

// About the firmware section: a placeholder serial number or manufacturer,
// and a serial number the sources read but the text does not hold.
std::vector<std::string> FirmwareWarnings(const std::vector<InventoryEntry>& entries, const SourceTraits& sources);

// About one disk: a placeholder or missing serial number.
std::vector<std::string> DiskWarnings(const std::vector<InventoryEntry>& entries, const SourceTraits& sources);

// About one adapter table entry: a locally administered address, and the
// all-F placeholder.
std::vector<std::string> AdapterWarnings(const std::uint8_t* entry);

// About the whole call: facts that access control refused (EACCES, EPERM),
// which count as absent; `paths` as the sources asked for them.
std::string AccessRefusedWarning(const std::vector<std::string>& paths);

// About what the identifier rests on (`restsOn`, the names of the
// components it is made of): that it is only the computer name and the
// machine SID (the host name and the machine-id on Linux), or less, so that
// clones of an image share it; and that the host name was too long for its
// field and left out. In the words of the platform (`sources`).
inline constexpr char kThinIdentifierWarning[] =
    "this identifier rests on the host name and machine-id alone: clones of this image will share it";
inline constexpr char kThinIdentifierWarningWindows[] =
    "this identifier rests on the computer name and machine SID alone: clones of this image will share it";
inline constexpr char kHostNameLeftOutWarning[] =
    "the host name is too long for its field in the record (15 characters) and was left out: it is not part of "
    "the identifier";
std::vector<std::string> RestsOnWarnings(const std::vector<std::string>& restsOn, bool hostNameTooLong,
                                         const SourceTraits& sources);

}  // namespace machprint

#endif  // MACHPRINT_EXPLAIN_WARNINGS_H_
