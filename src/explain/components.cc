#include "explain/components.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "base/secure_wipe.h"
#include "collectors/inventory_format.h"
#include "digest/digest_session.h"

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
  nonce[5] = static_cast<std::uint8_t>(kind);
  nonce[15] = 1;
}

const InventoryEntry* FindEntry(const std::vector<InventoryEntry>& entries, std::string_view tag) {
  for (const InventoryEntry& entry : entries) {
    if (entry.tag == tag) return &entry;
  }
  return nullptr;
}

std::string Trimmed(std::string_view v) {
  std::size_t b = 0, e = v.size();
  while (b < e && std::isspace(static_cast<unsigned char>(v[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(v[e - 1]))) --e;
  std::string out(v.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Values firmware and disks report when the maker filled in nothing real.
bool IsPlaceholder(std::string_view value) {
  static constexpr std::string_view kPlaceholders[] = {
      "to be filled by o.e.m.", "default string", "system serial number", "0", "none",
      "not specified", "not applicable", "n/a", "chassis serial number", "serial number",
      "base board serial number", "oem", "o.e.m."};
  const std::string v = Trimmed(value);
  if (v.empty()) return true;
  for (std::string_view p : kPlaceholders)
    if (v == p) return true;
  // All zeros or all F, whatever the separators.
  bool allZero = true, allF = true, anyDigit = false;
  for (char c : v) {
    if (c == '-' || c == ':' || c == ' ' || c == '.' || c == '_') continue;
    anyDigit = true;
    if (c != '0') allZero = false;
    if (c != 'f') allF = false;
  }
  return anyDigit && (allZero || allF);
}

// What is said of a serial number the record does not hold.
const char* MissingSerialNote(const SourceTraits& sources) {
  return sources.valuesMayNeedPrivileges
             ? " not readable or not reported (reading it may need administrator or root rights)"
             : " not reported";
}

// Warns when the value of `tag` is a placeholder, or, with a note given,
// when there is no such value.
void CheckValue(const std::vector<InventoryEntry>& entries, std::string_view tag, const char* what,
                const char* missingNote, std::vector<std::string>& warnings) {
  const InventoryEntry* e = FindEntry(entries, tag);
  if (e == nullptr) {
    if (missingNote != nullptr) warnings.push_back(std::string(what) + missingNote);
    return;
  }
  if (IsPlaceholder(e->value))
    warnings.push_back(std::string(what) + " is a placeholder value that identifies nothing");
}

std::string Join(const std::vector<InventoryEntry>& entries, std::initializer_list<std::string_view> tags) {
  std::string bytes;
  for (const InventoryEntry& e : entries)
    for (std::string_view t : tags)
      if (e.tag == t) bytes.append(e.line);
  return bytes;
}

class Splitter {
 public:
  Splitter(const MachineRecord& record, std::size_t digestedLength, const SourceTraits& sources)
      : record_(record),
        sources_(sources),
        text_(reinterpret_cast<const char*>(record.at(kTextFieldOffset)),
              std::min(digestedLength, kRecordSize) - std::min(digestedLength, kHeaderSize)) {
    session_.Open();
  }

  RecordComponents Run() {
    RecordComponents out;
    const bool vm = record_.bytes[1] != 0;
    SplitText(out);
    AddHeaderFields(out, vm);
    if (text_.size() == kTextFieldSize)
      out.warnings.push_back("inventory text filled its 8192-byte field and was cut; later disks are left out");
    return out;
  }

  ~Splitter() {
    // The joined entry texts held fact bytes.
    for (std::string& s : scratch_) SecureWipe(s.data(), s.size());
  }

 private:
  void Add(RecordComponents& out, ComponentKind kind, std::uint32_t index, const std::uint8_t* data,
           std::size_t length, std::vector<std::string> warnings = {}) {
    Component c;
    c.kind = kind;
    c.index = index;
    c.present = length > 0;
    if (c.present) {
      std::uint8_t nonce[16];
      ComponentNonce(kind, nonce);
      c.digest = session_.Tag(nonce, data, length);
    }
    c.warnings = std::move(warnings);
    out.components.push_back(std::move(c));
  }

  void AddText(RecordComponents& out, ComponentKind kind, std::uint32_t index, std::string bytes,
               std::vector<std::string> warnings = {}) {
    scratch_.push_back(std::move(bytes));
    const std::string& s = scratch_.back();
    Add(out, kind, index, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), std::move(warnings));
  }

  void SplitText(RecordComponents& out) {
    const InventoryLayout layout = SplitInventoryText(text_);
    if (layout.hasFirmware) {
      const std::vector<InventoryEntry>& entries = layout.firmware.entries;
      std::vector<std::string> warnings;
      // A serial the sources do not read is not missing.
      CheckValue(entries, kSerialNumberTag, "firmware serial number",
                 sources_.firmwareSerial ? MissingSerialNote(sources_) : nullptr, warnings);
      CheckValue(entries, kManufacturerTag, "firmware manufacturer", nullptr, warnings);
      AddText(out, ComponentKind::Firmware, 0, std::string(layout.firmware.text), std::move(warnings));
    } else {
      AddText(out, ComponentKind::Firmware, 0, std::string(),
              {"firmware description not available"});
    }
    std::uint32_t disk = 0;
    for (const InventorySection& section : layout.disks) {
      std::vector<std::string> warnings;
      CheckValue(section.entries, kDiskSerialTag, "disk serial number", MissingSerialNote(sources_), warnings);
      AddText(out, ComponentKind::Disk, disk, Join(section.entries, {kModelTag, kDiskSerialTag}),
              std::move(warnings));
      std::vector<std::string> sizeWarnings;
      if (record_.bytes[1] != 0) sizeWarnings.push_back("left out on a virtual machine");
      AddText(out, ComponentKind::DiskSize, disk, Join(section.entries, {kSizeTag}), std::move(sizeWarnings));
      ++disk;
    }
  }

  void AddHeaderFields(RecordComponents& out, bool vm) {
    const auto cleared = [vm]() {
      return vm ? std::vector<std::string>{"cleared on a virtual machine: not part of the identifier"}
                : std::vector<std::string>{};
    };
    const auto nonZero = [this](std::size_t offset, std::size_t length) {
      for (std::size_t i = 0; i < length; ++i)
        if (record_.bytes[offset + i] != 0) return length;
      return std::size_t{0};
    };
    Add(out, ComponentKind::Memory, 0, record_.at(kMemoryMibOffset), nonZero(kMemoryMibOffset, 4), cleared());
    Add(out, ComponentKind::ProcessorCount, 0, record_.at(kProcessorCountOffset),
        nonZero(kProcessorCountOffset, 4), cleared());
    Add(out, ComponentKind::ProcessorId, 0, record_.at(kCpuidLeaf0Offset), nonZero(kCpuidLeaf0Offset, 32),
        cleared());
    std::uint32_t adapters = 0;
    for (std::size_t slot = 0; slot < kAdapterSlotCount; ++slot) {
      const std::uint8_t* entry = record_.at(kAdapterTableOffset + slot * kAdapterEntrySize);
      if (nonZero(kAdapterTableOffset + slot * kAdapterEntrySize, kAdapterEntrySize) == 0) break;
      const char* notes[2];
      std::size_t count = 0;
      if (entry[0] & 0x02) notes[count++] = "locally administered (possibly randomised) hardware address";
      bool allF = true;
      for (int i = 0; i < 6; ++i) allF = allF && entry[i] == 0xFF;
      if (allF) notes[count++] = "hardware address is a placeholder value that identifies nothing";
      Add(out, ComponentKind::Adapter, adapters++, entry, kAdapterEntrySize,
          std::vector<std::string>(notes, notes + count));
    }
    if (vm && adapters == 0) {
      Component& c = out.components.emplace_back();
      c.kind = ComponentKind::Adapter;
      c.warnings = cleared();
    }
    const auto textLength = [this](std::size_t offset, std::size_t size) {
      const void* zero = std::memchr(record_.at(offset), 0, size);
      return zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - record_.at(offset)) : size;
    };
    Add(out, ComponentKind::ComputerName, 0, record_.at(kComputerNameOffset),
        textLength(kComputerNameOffset, kComputerNameSize));
    Add(out, ComponentKind::MachineIdText, 0, record_.at(kMachineSidOffset),
        textLength(kMachineSidOffset, kMachineSidSize));
    std::vector<std::string> vmWarnings;
    if (vm)
      vmWarnings.push_back(
          "virtual machine indicated: memory, processors, processor identification, adapters and disk "
          "sizes are left out of the identifier");
    // The indicator is a fact even when it is zero.
    std::uint8_t nonce[16];
    ComponentNonce(ComponentKind::VmIndicator, nonce);
    Component& c = out.components.emplace_back();
    c.kind = ComponentKind::VmIndicator;
    c.present = true;
    c.digest = session_.Tag(nonce, record_.at(1), 1);
    c.warnings = std::move(vmWarnings);
  }

  const MachineRecord& record_;
  const SourceTraits& sources_;
  std::string_view text_;
  DigestSession session_;
  std::vector<std::string> scratch_;
};

bool IsMulti(ComponentKind kind) {
  return kind == ComponentKind::Disk || kind == ComponentKind::DiskSize || kind == ComponentKind::Adapter;
}

}  // namespace

std::string Component::Name() const {
  const std::string n = std::to_string(index + 1);
  switch (kind) {
    case ComponentKind::Firmware: return "firmware";
    case ComponentKind::Disk: return "disk " + n;
    case ComponentKind::DiskSize: return "disk " + n + " size";
    case ComponentKind::Memory: return "memory";
    case ComponentKind::ProcessorCount: return "processor count";
    case ComponentKind::ProcessorId: return "processor identification";
    case ComponentKind::Adapter: return present ? "adapter " + n : "adapters";
    case ComponentKind::ComputerName: return "computer name";
    case ComponentKind::MachineIdText: return "machine identifier text";
    case ComponentKind::VmIndicator: return "virtual-machine indicator";
  }
  return "component";
}

std::uint32_t MaxComponentCount(ComponentKind kind) noexcept {
  switch (kind) {
    case ComponentKind::Disk:
    case ComponentKind::DiskSize:
      return static_cast<std::uint32_t>(kTextFieldSize / kDiskMarker.size());
    case ComponentKind::Adapter:
      return static_cast<std::uint32_t>(kAdapterSlotCount);
    default:
      return 1;
  }
}

RecordComponents ExplainRecord(const MachineRecord& record, std::size_t digestedLength,
                               const SourceTraits& sources) {
  Splitter splitter(record, digestedLength, sources);
  return splitter.Run();
}

Digest16 KeyedDigest(const std::uint8_t nonce[16], const std::uint8_t* data, std::size_t length) {
  DigestSession session;
  session.Open();
  return session.Tag(nonce, data, length);
}

Digest16 KeyFingerprint() {
  static constexpr std::uint8_t kNonce[16] = {'M', 'P', 'K', 'F', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr char kBlock[] = "machprint key fingerprint, v1.";  // 30 bytes + terminator
  return KeyedDigest(kNonce, reinterpret_cast<const std::uint8_t*>(kBlock), sizeof kBlock);
}

std::vector<ComponentChange> CompareComponents(const std::vector<Component>& before,
                                               const std::vector<Component>& after) {
  std::vector<ComponentChange> changes;
  std::vector<ComponentKind> kinds;
  for (const auto* list : {&before, &after})
    for (const Component& c : *list)
      if (std::find(kinds.begin(), kinds.end(), c.kind) == kinds.end()) kinds.push_back(c.kind);
  std::sort(kinds.begin(), kinds.end());

  for (ComponentKind kind : kinds) {
    std::vector<const Component*> old, now;
    for (const Component& c : before)
      if (c.kind == kind && c.present) old.push_back(&c);
    for (const Component& c : after)
      if (c.kind == kind && c.present) now.push_back(&c);
    if (!IsMulti(kind)) {
      if (old.empty() && !now.empty()) changes.push_back({ComponentChange::Type::Added, now[0]->Name()});
      else if (!old.empty() && now.empty()) changes.push_back({ComponentChange::Type::Removed, old[0]->Name()});
      else if (!old.empty() && old[0]->digest != now[0]->digest)
        changes.push_back({ComponentChange::Type::Changed, now[0]->Name()});
      continue;
    }
    // Equal digests match whatever their position.
    for (auto it = old.begin(); it != old.end();) {
      auto match = std::find_if(now.begin(), now.end(),
                                [&](const Component* c) { return c->digest == (*it)->digest; });
      if (match != now.end()) {
        now.erase(match);
        it = old.erase(it);
      } else {
        ++it;
      }
    }
    const std::size_t paired = std::min(old.size(), now.size());
    for (std::size_t i = 0; i < paired; ++i) changes.push_back({ComponentChange::Type::Changed, now[i]->Name()});
    for (std::size_t i = paired; i < now.size(); ++i)
      changes.push_back({ComponentChange::Type::Added, now[i]->Name()});
    for (std::size_t i = paired; i < old.size(); ++i)
      changes.push_back({ComponentChange::Type::Removed, old[i]->Name()});
  }
  return changes;
}

const char* ChangeTypeName(ComponentChange::Type type) {
  switch (type) {
    case ComponentChange::Type::Added: return "added";
    case ComponentChange::Type::Removed: return "removed";
    case ComponentChange::Type::Changed: return "changed";
  }
  return "changed";
}

}  // namespace machprint
