/*
 * Splits a machine record into components, each with its own keyed digest and warnings, and
 * supplies the wording that goes with them. ExplainRecord builds a Splitter, whose constructor
 * keys one digest session; Run then takes the firmware and disks from the inventory text and the
 * remaining components from the fixed header fields. Both paths end in tags whose nonce depends on
 * the kind, so equal digests mean equal parts only within one kind. The standalone digest
 * functions at the end key a fresh session per call but share the same nonce layout.
 */
#include "explain/components.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/secure_buffer.h"
#include "collectors/inventory_format.h"
#include "collectors/vm_probe.h"
#include "digest/digest_session.h"
#include "explain/warnings.h"

namespace machprint {
namespace {

// Nonce of a component: a fixed prefix and the kind; the last byte is never
// zero, so no component nonce is the identifier's zero nonce. The position of
// a disk or adapter is left out on purpose: the same part digests the same
// wherever it is listed, so a reordering is recognised as no change.
void ComponentNonce(ComponentKind kind, std::uint8_t nonce[16]) {
  std::memset(nonce, 0, 16);
  std::memcpy(nonce, "MPCF", 4);
  nonce[4] = 1;  // format of the component split
  // With the kind in the nonce, the same bytes under two kinds give different tags. Giving an
  // enumerator another value changes the digests of its kind, so stored ones would no longer
  // match.
  nonce[5] = static_cast<std::uint8_t>(kind);
  nonce[15] = 1;
}

// The entries with any of `tags`, in order, joined into one wiped buffer:
// they are fact bytes.
SecureBuffer<std::uint8_t[]> Join(const std::vector<InventoryEntry>& entries,
                                  std::initializer_list<std::string_view> tags) {
  const auto wanted = [&tags](const InventoryEntry& entry) {
    return std::find(tags.begin(), tags.end(), entry.tag) != tags.end();
  };
  // Two passes with one predicate: the first sums the sizes so that the buffer is allocated once,
  // the second fills it exactly. No matching entry gives a zero-length buffer, which Add records
  // as an absent component.
  std::size_t length = 0;
  for (const InventoryEntry& entry : entries) {
    if (wanted(entry)) length += entry.line.size();
  }
  SecureBuffer<std::uint8_t[]> bytes(length);
  std::size_t at = 0;
  for (const InventoryEntry& entry : entries) {
    if (!wanted(entry)) continue;
    std::memcpy(bytes.data() + at, entry.line.data(), entry.line.size());
    at += entry.line.size();
  }
  return bytes;
}

// Puts the bytes of a view into the buffer type AddText takes, so that this copy of the facts is
// wiped too.
SecureBuffer<std::uint8_t[]> Copy(std::string_view text) {
  SecureBuffer<std::uint8_t[]> bytes(text.size());
  // An empty view may have no data at all: memcpy must not be given null.
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

// Works on one record and keeps one session for all its tags, so the key is expanded once. The
// record, inventory and sources are held by reference and text_ is a view into the record, so all
// of them must outlive the splitter.
class Splitter {
 public:
  // Both minima keep the text length in range: a digestedLength below kHeaderSize gives 0 instead
  // of wrapping around, kHeaderSize + 100 gives 100 if the record is that long, and anything above
  // kRecordSize counts as kRecordSize.
  Splitter(const MachineRecord& record, std::size_t digestedLength, const InventoryComposition& inventory,
           const SourceTraits& sources)
      : record_(record),
        inventory_(inventory),
        sources_(sources),
        vm_(record.bytes[kIndicatorCopyOffset] != 0),
        text_(reinterpret_cast<const char*>(record.at(kTextFieldOffset)),
              std::min(digestedLength, kRecordSize) - std::min(digestedLength, kHeaderSize)) {
    // If this throws, session_ is already a complete member, so its destructor still releases a
    // context that was obtained before the state failed.
    session_.Open();
  }

  RecordComponents Run() {
    RecordComponents out;
    SplitText(out);
    AddHeaderFields(out);
    if (text_.size() == kTextFieldSize) {
      out.warnings.push_back("inventory text filled its 8192-byte field and was cut; later disks are left out");
    }
    return out;
  }

 private:
  // The length decides presence: with 0 the component is still listed, with its warnings, but data
  // is not read and no tag is taken.
  void Add(RecordComponents& out, ComponentKind kind, std::uint32_t index, const std::uint8_t* data, std::size_t length,
           std::vector<std::string> warnings = {}) {
    Component component;
    component.kind = kind;
    component.index = index;
    component.present = length > 0;
    if (component.present) {
      std::uint8_t nonce[16];
      ComponentNonce(kind, nonce);
      component.digest = session_.Tag(nonce, data, length);
    }
    component.warnings = std::move(warnings);
    out.components.push_back(std::move(component));
  }

  void AddText(RecordComponents& out, ComponentKind kind, std::uint32_t index,
               const SecureBuffer<std::uint8_t[]>& bytes, std::vector<std::string> warnings = {}) {
    Add(out, kind, index, bytes.data(), bytes.size(), std::move(warnings));
  }

  void SplitText(RecordComponents& out) {
    const InventoryLayout layout = LayoutOfStoredText(text_, inventory_);
    if (layout.hasFirmware) {
      AddText(out, ComponentKind::Firmware, 0, Copy(layout.firmware.text),
              FirmwareWarnings(layout.firmware.entries, sources_));
    } else {
      // AbsentReason looks only at kind and present, so nothing else needs filling in.
      Component absent;
      absent.kind = ComponentKind::Firmware;
      AddText(out, ComponentKind::Firmware, 0, {}, {AbsentReason(absent, sources_)});
    }
    std::uint32_t disk = 0;
    for (const InventorySection& section : layout.disks) {
      // Model and serial number are digested apart from the size, so a different size leaves the
      // disk's own digest alone. Both components take the same index, which makes "disk 2" and
      // "disk 2 size" speak of one section.
      AddText(out, ComponentKind::Disk, disk, Join(section.entries, {kModelTag, kDiskSerialTag}),
              DiskWarnings(section.entries, sources_));
      std::vector<std::string> sizeWarnings;
      if (vm_) sizeWarnings.push_back("left out on a virtual machine");
      AddText(out, ComponentKind::DiskSize, disk, Join(section.entries, {kSizeTag}), std::move(sizeWarnings));
      ++disk;
    }
  }

  void AddHeaderFields(RecordComponents& out) {
    const auto cleared = [this]() {
      return vm_ ? std::vector<std::string>{"cleared on a virtual machine: not part of the identifier"}
                 : std::vector<std::string>{};
    };
    // Gives Add the whole field length if any byte is set, otherwise 0, which marks the field
    // absent. The length is not trimmed: the bytes 00 20 00 00 give 4, so zeros inside a value are
    // digested with it.
    const auto nonZero = [this](std::size_t offset, std::size_t length) {
      for (std::size_t i = 0; i < length; ++i) {
        if (record_.bytes[offset + i] != 0) return length;
      }
      return std::size_t{0};
    };
    Add(out, ComponentKind::Memory, 0, record_.at(kMemoryMibOffset), nonZero(kMemoryMibOffset, kMemoryMibSize),
        cleared());
    Add(out, ComponentKind::ProcessorCount, 0, record_.at(kProcessorCountOffset),
        nonZero(kProcessorCountOffset, kProcessorCountSize), cleared());
    // Both CPUID blocks, leaf 0 and leaf 1, as one component.
    Add(out, ComponentKind::ProcessorId, 0, record_.at(kCpuidLeaf0Offset),
        nonZero(kCpuidLeaf0Offset, 2 * kCpuidLeafSize), cleared());
    std::uint32_t adapters = 0;
    // The first all-zero slot ends the table, and slots behind it are not looked at. With slots 0
    // and 1 filled and slot 2 zero, the adapters get indexes 0 and 1 and the count ends at 2.
    for (std::size_t slot = 0; slot < kAdapterSlotCount; ++slot) {
      const std::uint8_t* entry = record_.at(kAdapterTableOffset + slot * kAdapterEntrySize);
      if (nonZero(kAdapterTableOffset + slot * kAdapterEntrySize, kAdapterEntrySize) == 0) break;
      Add(out, ComponentKind::Adapter, adapters++, entry, kAdapterEntrySize, AdapterWarnings(entry));
    }
    // No slot produced an entry that could carry the warning, so one undigested entry is added for
    // it. Without a virtual machine, an empty table adds no adapter component.
    if (vm_ && adapters == 0) {
      Component& clearedAdapters = out.components.emplace_back();
      clearedAdapters.kind = ComponentKind::Adapter;
      clearedAdapters.warnings = cleared();
    }
    // Length up to the first zero byte, or the full size when the field has no terminator. Bytes
    // after the terminator stay out of the digest, and a field that starts with zero is absent.
    const auto textLength = [this](std::size_t offset, std::size_t size) {
      const void* zero = std::memchr(record_.at(offset), 0, size);
      return zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - record_.at(offset)) : size;
    };
    Add(out, ComponentKind::ComputerName, 0, record_.at(kComputerNameOffset),
        textLength(kComputerNameOffset, kComputerNameSize));
    Add(out, ComponentKind::MachineSid, 0, record_.at(kMachineSidOffset),
        textLength(kMachineSidOffset, kMachineSidSize));
    std::vector<std::string> vmWarnings;
    if (vm_) {
      vmWarnings.push_back("virtual machine indicated (" +
                           std::string(HypervisorName(record_.bytes[kIndicatorCopyOffset])) +
                           "): memory, processors, processor identification, adapters and disk sizes are left out "
                           "of the identifier");
    }
    // The indicator is a fact even when it is zero.
    std::uint8_t nonce[16];
    ComponentNonce(ComponentKind::VmIndicator, nonce);
    // The reference stays valid because nothing is appended to out.components after this point.
    Component& indicator = out.components.emplace_back();
    indicator.kind = ComponentKind::VmIndicator;
    indicator.present = true;
    // The digested byte is the one vm_ was derived from, so a switch from one non-zero indicator
    // to another also shows as a change, not just the step from or to zero.
    indicator.digest = session_.Tag(nonce, record_.at(kIndicatorCopyOffset), 1);
    indicator.warnings = std::move(vmWarnings);
  }

  const MachineRecord& record_;
  const InventoryComposition& inventory_;
  const SourceTraits& sources_;
  const bool vm_;  // a virtual machine is indicated
  std::string_view text_;
  DigestSession session_;
};

}  // namespace

// The labels compared here are the exact strings Component::Name returns; rewording one there
// without this function would let the Windows term through on Linux. Other labels pass unchanged.
std::string DisplayName(std::string_view label, const SourceTraits& sources) {
  if (sources.vocabulary == Vocabulary::Linux) {
    if (label == "computer name") return "host name";
    if (label == "machine SID") return "machine-id";
  }
  return std::string(label);
}

// The same lookup as in the virtual machine warning of AddHeaderFields, so both name a hypervisor
// alike.
const char* IndicatorHypervisor(std::uint8_t indicator) noexcept { return HypervisorName(indicator); }

// Picks a sentence by kind and, where the source of the fact differs, by vocabulary. A present
// component gets an empty string, so callers can ask without checking first.
std::string AbsentReason(const Component& component, const SourceTraits& sources) {
  if (component.present) return {};
  const bool onLinux = sources.vocabulary == Vocabulary::Linux;
  switch (component.kind) {
    case ComponentKind::Firmware:
      return onLinux ? "no firmware description: no DMI values under /sys/class/dmi/id (or all empty)"
                     : "no firmware description: WMI gave no BIOS values";
    case ComponentKind::Disk: return "no model or serial number for this disk";
    case ComponentKind::DiskSize: return "no size for this disk";
    case ComponentKind::Memory:
      return onLinux ? "no memory size: /proc/meminfo gave no MemTotal" : "no memory size was reported";
    case ComponentKind::ProcessorCount:
      return onLinux ? "no processor count: /sys/devices/system/cpu lists none" : "no processor count was reported";
    case ComponentKind::ProcessorId:
      return onLinux ? "no processor identification (on ARM64: no MIDR_EL1 value was found)"
                     : "no processor identification was reported";
    case ComponentKind::Adapter: return "no network adapter passed the filters";
    case ComponentKind::ComputerName:
      return onLinux ? "no host name, or one longer than its 15-character field" : "no computer name was reported";
    case ComponentKind::MachineSid:
      return onLinux ? "no machine-id value: /etc/machine-id is missing, empty or \"uninitialized\""
                     : "no machine SID was reported";
    case ComponentKind::VmIndicator: return "no virtual machine indicated";
    case ComponentKind::TpmEndorsementKey: return "no TPM, or no endorsement key was read from it";
    case ComponentKind::VmGenerationId: return "no VM generation counter device";
    case ComponentKind::ContainerId:
      return "not in a container, or no ID in the cgroup paths nor in the mounts of /etc/hostname, /etc/hosts "
             "and /etc/resolv.conf";
  }
  // Reached only by a kind that has no case above.
  return "absent";
}

// Indexes count from 0 and names from 1, so index 0 is "disk 1". An absent adapter entry speaks
// for the whole table and therefore has no number. CompareComponents reports these names, and
// DisplayName matches on two of them.
std::string Component::Name() const {
  const std::string number = std::to_string(index + 1);
  switch (kind) {
    case ComponentKind::Firmware: return "firmware";
    case ComponentKind::Disk: return "disk " + number;
    case ComponentKind::DiskSize: return "disk " + number + " size";
    case ComponentKind::Memory: return "memory";
    case ComponentKind::ProcessorCount: return "processor count";
    case ComponentKind::ProcessorId: return "processor identification";
    case ComponentKind::Adapter: return present ? "adapter " + number : "adapters";
    case ComponentKind::ComputerName: return "computer name";
    case ComponentKind::MachineSid: return "machine SID";
    case ComponentKind::VmIndicator: return "virtual-machine indicator";
    case ComponentKind::TpmEndorsementKey: return "TPM endorsement key";
    case ComponentKind::VmGenerationId: return "VM generation ID";
    case ComponentKind::ContainerId: return "container ID";
  }
  return "component";
}

std::uint32_t MaxComponentCount(ComponentKind kind) noexcept {
  switch (kind) {
    case ComponentKind::Disk:
    // An upper bound from the text field alone: as many disks as bare markers would fit. A 10-byte
    // marker in 8192 bytes, for example, would give 819.
    case ComponentKind::DiskSize: return static_cast<std::uint32_t>(kTextFieldSize / kDiskMarker.size());
    case ComponentKind::Adapter: return static_cast<std::uint32_t>(kAdapterSlotCount);
    default: return 1;
  }
}

// The splitter and its session end with this call; std::bad_alloc from keying the session passes
// through to the caller.
RecordComponents ExplainRecord(const MachineRecord& record, std::size_t digestedLength,
                               const InventoryComposition& inventory, const SourceTraits& sources) {
  Splitter splitter(record, digestedLength, inventory, sources);
  return splitter.Run();
}

// Keys a session for a single tag and releases it on return or on an exception. For many tags one
// open session is cheaper, as in Splitter.
Digest16 KeyedDigest(const std::uint8_t nonce[16], const std::uint8_t* data, std::size_t length) {
  DigestSession session;
  session.Open();
  return session.Tag(nonce, data, length);
}

// Uses the nonce of Splitter::Add, so the same kind and bytes give the same digest by either way.
// It also serves kinds the splitter does not produce. Unlike Add, it does not treat a length of 0
// as absent: the caller gets the tag of an empty message.
Digest16 ComponentDigest(ComponentKind kind, const std::uint8_t* data, std::size_t length) {
  std::uint8_t nonce[16];
  ComponentNonce(kind, nonce);
  return KeyedDigest(nonce, data, length);
}

// Nonce and message are constants, so the tag varies only with the key: equal fingerprints point
// to the same digest key. Changing a byte of either changes the fingerprint although the key is
// the same.
Digest16 KeyFingerprint() {
  // The third byte is K where component nonces have C, so this nonce never equals one of theirs.
  static constexpr std::uint8_t kNonce[16] = {'M', 'P', 'K', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr char kBlock[] = "machprint key fingerprint, v1.";  // 30 bytes + terminator
  // sizeof counts the terminator, so 31 bytes are tagged: one full block of 16 and a final one of
  // 15.
  return KeyedDigest(kNonce, reinterpret_cast<const std::uint8_t*>(kBlock), sizeof kBlock);
}

}  // namespace machprint
