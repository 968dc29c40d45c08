#ifndef MACHPRINT_EXPLAIN_COMPONENTS_H_
#define MACHPRINT_EXPLAIN_COMPONENTS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/inventory_format.h"
#include "digest/digest_session.h"
#include "record/machine_record.h"

namespace machprint {

// Component fingerprints: the record split into the facts it is made of,
// each with a keyed digest, so that support can tell which fact moved when an
// identifier changed without anyone seeing the facts themselves.
//
// Each digest is the OCB tag of the component's bytes under the built-in key
// and a nonce of its own (never the all-zero nonce of the identifier), so a
// component digest can never equal an identifier or another component's
// digest of the same bytes.

enum class ComponentKind : std::uint8_t {
  Firmware = 1,        // the firmware text section
  Disk = 2,            // one disk's model and serial number lines
  DiskSize = 3,        // one disk's size line
  Memory = 4,          // MemoryMiB
  ProcessorCount = 5,  // ProcessorCount
  ProcessorId = 6,     // both CPUID blocks
  Adapter = 7,         // one adapter table slot
  ComputerName = 8,
  MachineSid = 9,    // the machine SID text (machine-id on Linux)
  VmIndicator = 10,  // status byte 1 as recorded
  // The TPM endorsement key's SubjectPublicKeyInfo (the anchor digest of
  // src/anchor, made with this kind's nonce). Not part of the record: the
  // tool adds it where it reads the TPM.
  TpmEndorsementKey = 11,
  // Instance components: they tell apart running copies of one cloned image
  // or snapshot, which share the identifier. Not part of the record.
  VmGenerationId = 12,  // the VM generation counter's value (Windows)
  ContainerId = 13,     // the container's ID from the cgroup path or mountinfo (Linux)
};

inline constexpr ComponentKind kLastComponentKind = ComponentKind::ContainerId;

// Whether the component is one of the record's facts, so that a change of it
// changes the identifier. The TPM endorsement key and the instance
// components are not.
constexpr bool InIdentifier(ComponentKind kind) noexcept { return kind <= ComponentKind::VmIndicator; }

// Whether the component tells running copies of one image apart.
constexpr bool IsInstanceComponent(ComponentKind kind) noexcept {
  return kind == ComponentKind::VmGenerationId || kind == ComponentKind::ContainerId;
}

struct Component {
  ComponentKind kind{};
  std::uint32_t index = 0;  // which disk or adapter, from 0; 0 for the others
  bool present = false;     // false: the fact is absent or empty, no digest
  Digest16 digest{};
  std::vector<std::string> warnings;

  // "firmware", "disk 1", "disk 1 size", "adapter 2", "memory", ...
  std::string Name() const;
};

struct RecordComponents {
  std::vector<Component> components;
  std::vector<std::string> warnings;  // about the record as a whole
};

// The words of a platform for what its sources read: the record's computer
// name and machine SID are, on Linux, the host name and the machine-id.
enum class Vocabulary : std::uint8_t { Windows, Linux };

// What the sources that filled a record read, so that a value missing from
// it is explained for what it is, in the platform's own words.
struct SourceTraits {
  // The firmware serial number is one of the facts read.
  bool firmwareSerial = true;
  // A value may be withheld from a caller without administrator or root
  // rights.
  bool valuesMayNeedPrivileges = true;
  Vocabulary vocabulary = Vocabulary::Windows;
};

// The Windows sources (WMI) read the firmware serial, and WMI may withhold
// values from a caller without administrator rights.
inline constexpr SourceTraits kWindowsSourceTraits{true, true, Vocabulary::Windows};
// The Linux sources read only files that every user can read, so the
// identifier is the same whoever computes it; the firmware serial is not
// read at all (it is readable by root only).
inline constexpr SourceTraits kLinuxSourceTraits{false, false, Vocabulary::Linux};

// A component's label (Component::Name, as snapshots and the packages keep
// it on every platform) in the platform's words, for text people read:
// "computer name" and "machine SID" are "host name" and "machine-id" on
// Linux; every other label is itself.
std::string DisplayName(std::string_view label, const SourceTraits& sources);

// The hypervisor a virtual-machine indicator byte names ("KVM", "bhyve",
// "an unknown hypervisor", ...), for text people read.
const char* IndicatorHypervisor(std::uint8_t indicator) noexcept;

// Why a component is absent, in the platform's words, for the text table;
// empty for a component that is present.
std::string AbsentReason(const Component& component, const SourceTraits& sources);

// How many components of a kind one record can hold: a disk takes at least
// its marker "@DIS\n" (5 bytes) of the 8192-byte text field, so 1638 disks
// and as many disk sizes; an adapter takes one of the 32 table slots; every
// other kind is single. Indexes run from 0 to one less.
std::uint32_t MaxComponentCount(ComponentKind kind) noexcept;

// Splits a record (as GetHwid digests it: the first `digestedLength` bytes)
// into its components, digests each and attaches warnings for values that
// identify nothing, as read by sources with the given traits. The firmware
// and the disks are the sections and entries the inventory step reported
// (`inventory`, from RecordObserver::OnInventoryComposition), never found
// by reading the text again: a value may hold a marker or a tag. Throws
// std::bad_alloc when memory runs out; every buffer that held fact bytes is
// wiped before it is released.
RecordComponents ExplainRecord(const MachineRecord& record, std::size_t digestedLength,
                               const InventoryComposition& inventory, const SourceTraits& sources);

// The keyed digest of one component's bytes under its kind's nonce, as
// ExplainRecord makes it; for the components that are not the record's.
Digest16 ComponentDigest(ComponentKind kind, const std::uint8_t* data, std::size_t length);

// A digest of a fixed block under the built-in key: tells two builds' keys
// apart without revealing either.
Digest16 KeyFingerprint();

// The keyed digest of `length` bytes under `nonce` (any nonce but all-zero).
Digest16 KeyedDigest(const std::uint8_t nonce[16], const std::uint8_t* data, std::size_t length);

}  // namespace machprint

#endif  // MACHPRINT_EXPLAIN_COMPONENTS_H_
