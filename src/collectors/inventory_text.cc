// The tagged firmware and fixed-disk text.
//
// Every object the step holds is owned by a unique_ptr declared so that the
// reverse order of destruction is the release order: the current object at
// the end of its turn, then the disk enumerator, the firmware enumerator, the
// connection and the locator. An InventoryError or std::bad_alloc raised while
// a value is converted therefore leaves through the same releases as a normal
// return.

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "collectors/collectors.h"
#include "collectors/inventory_format.h"
#include "collectors/inventory_source.h"

namespace machprint {
namespace {

// Clears the value holder when an entry is done with it, whichever way.
class ClearOnExit {
 public:
  explicit ClearOnExit(PropertyValue& value) noexcept : value_(value) {}
  ~ClearOnExit() { value_.Clear(); }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;

 private:
  PropertyValue& value_;
};

// Appends tag, value and newline when the property is present, and where
// they went to `section` when there is one. A failed read, VT_EMPTY and
// VT_NULL give no line; an empty string gives tag and newline.
void AppendEntry(InventorySource& source, InventoryObject& object, PropertyValue& holder,
                 const InventoryEntrySpec& entry, std::string& text, ComposedSection* section) {
  holder.Clear();  // nothing from an earlier read may show through
  ClearOnExit clear(holder);
  if (Failed(object.Get(entry.property, holder))) return;
  const ValueKind kind = holder.Kind();
  if (kind == ValueKind::Empty || kind == ValueKind::Null) return;

  std::u16string wide = holder.ToWideText();
  // The source already ends the text before its first zero character; the
  // cut is repeated here because the text field's length is defined by the
  // absence of zero bytes, whatever a source delivers.
  const std::size_t wideZero = wide.find(u'\0');
  if (wideZero != std::u16string::npos) wide.resize(wideZero);

  // Only the value goes through the code-page conversion: tags and newline
  // are ASCII and map to the same bytes in every ANSI code page and in
  // UTF-8, so converting the whole wide line would give exactly these bytes.
  // An empty value skips the conversion altogether (WideCharToMultiByte
  // rejects a zero-length input), which again gives the same bytes.
  std::string narrow;
  if (!wide.empty()) {
    narrow = source.WideToNarrow(wide);
    const std::size_t zero = narrow.find('\0');
    if (zero != std::string::npos) narrow.resize(zero);
  }
  if (section != nullptr) section->entries.push_back({entry.tag, text.size(), entry.tag.size() + narrow.size() + 1});
  text.reserve(text.size() + entry.tag.size() + narrow.size() + 1);
  text.append(entry.tag);
  text.append(narrow);
  text.push_back('\n');
}

// Starts a section just after the marker that was appended last.
ComposedSection* OpenSection(ComposedSection* section, const std::string& text) {
  if (section != nullptr) section->offset = text.size();
  return section;
}

void CloseSection(ComposedSection* section, const std::string& text) {
  if (section != nullptr) section->length = text.size() - section->offset;
}

// Fetches the next object. An empty result ends the enumeration; an object
// handed back with a failure or a zero count is released here.
std::unique_ptr<InventoryObject> NextObject(InventoryEnumerator& enumerator) {
  std::unique_ptr<InventoryObject> object;
  std::uint32_t returned = 0;
  const HResult hr = enumerator.Next(object, returned);
  if (Failed(hr) || returned != 1) object.reset();
  return object;
}

}  // namespace

bool CollectInventoryText(InventorySource& source, std::uint8_t indicator, std::string& text,
                          InventoryComposition* composition) {
  // Declaration order = reverse release order (see the file comment).
  std::unique_ptr<InventoryLocator> locator;
  std::unique_ptr<InventoryConnection> connection;
  std::unique_ptr<InventoryEnumerator> firmware;
  std::unique_ptr<InventoryEnumerator> disks;

  if (Failed(source.CreateLocator(locator)) || !locator) {
    locator.reset();
    return false;
  }
  if (Failed(locator->ConnectServer(kInventoryNamespace, connection)) || !connection) {
    locator.reset();
    connection.reset();
    return false;
  }

  // The one holder every property is read into; it holds no value between
  // entries, so it goes before the objects it was read from.
  std::unique_ptr<PropertyValue> holder = source.MakeValueHolder();
  if (!holder) throw std::bad_alloc();

  if (!Failed(connection->ExecQuery(kInventoryQueryLanguage, kFirmwareQuery, firmware))) {
    text.append(kFirmwareMarker);
    if (composition != nullptr) composition->hasFirmware = true;
    ComposedSection* section = OpenSection(composition ? &composition->firmware : nullptr, text);
    if (firmware) {
      while (std::unique_ptr<InventoryObject> object = NextObject(*firmware)) {
        for (const InventoryEntrySpec& entry : kFirmwareEntries) {
          AppendEntry(source, *object, *holder, entry, text, section);
        }
      }
    }
    CloseSection(section, text);
  } else {
    firmware.reset();  // an enumerator handed back with a failure is not used
  }

  if (!Failed(connection->ExecQuery(kInventoryQueryLanguage, kDiskQuery, disks))) {
    if (disks) {
      while (std::unique_ptr<InventoryObject> object = NextObject(*disks)) {
        text.append(kDiskMarker);
        ComposedSection* section = OpenSection(composition ? &composition->disks.emplace_back() : nullptr, text);
        for (const InventoryEntrySpec& entry : kDiskEntries)
          AppendEntry(source, *object, *holder, entry, text, section);
        // On a virtual machine the disk size is left out: not even read.
        if (indicator == 0) AppendEntry(source, *object, *holder, kDiskSizeEntry, text, section);
        CloseSection(section, text);
      }
    }
  } else {
    disks.reset();
  }

  holder.reset();
  disks.reset();
  firmware.reset();
  connection.reset();
  locator.reset();
  return true;
}

}  // namespace machprint
