// The inventory's call protocol.
//
// Every object the step holds is owned by a unique_ptr declared so that the
// reverse order of destruction is the release order: the current object at
// the end of its turn, then the disk enumerator, the firmware enumerator, the
// connection and the locator. A std::bad_alloc or InventoryError raised on
// the way therefore leaves through the same releases as a normal return.

#include "collectors/windows/inventory_protocol.h"

#include <memory>
#include <new>
#include <string>
#include <utility>

namespace machprint {
namespace {

// One property read and where its value goes.
template <class Object>
struct PropertySpec {
  const char16_t* name;
  InventoryValue Object::*value;
};

// The properties in the order of the text; the disk serial number is read
// under the same name as the firmware's.
constexpr PropertySpec<FirmwareObject> kFirmwareProperties[] = {
    {kNameProperty, &FirmwareObject::name},
    {kManufacturerProperty, &FirmwareObject::manufacturer},
    {kBuildNumberProperty, &FirmwareObject::buildNumber},
    {kSerialNumberProperty, &FirmwareObject::serialNumber},
    {kVersionProperty, &FirmwareObject::version},
};
constexpr PropertySpec<DiskObject> kDiskProperties[] = {
    {kModelProperty, &DiskObject::model},
    {kSerialNumberProperty, &DiskObject::serialNumber},
};
constexpr PropertySpec<DiskObject> kDiskSizeProperty = {kSizeProperty, &DiskObject::size};

// Clears the value holder when a property is done with it, whichever way.
class ClearOnExit {
 public:
  explicit ClearOnExit(PropertyValue& value) noexcept : value_(value) {}
  ~ClearOnExit() { value_.Clear(); }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;

 private:
  PropertyValue& value_;
};

// One property as a fact. A failed read is absent, VT_EMPTY empty, VT_NULL
// null; anything else is converted to UTF-16 text, cut before its first zero
// character, and that to narrow text. A conversion that fails is
// unconvertible.
InventoryValue ReadValue(InventorySource& source, InventoryObject& object, PropertyValue& holder,
                         const char16_t* name) {
  holder.Clear();  // nothing from an earlier read may show through
  ClearOnExit clear(holder);
  if (Failed(object.Get(name, holder))) return {};
  switch (holder.Kind()) {
    case ValueKind::Empty: return InventoryValue::Empty();
    case ValueKind::Null: return InventoryValue::Null();
    case ValueKind::String:
    case ValueKind::Other: break;
  }
  try {
    std::u16string wide = holder.ToWideText();
    // The holder already ends the text before its first zero character; the
    // cut is repeated here because the text field's length is defined by the
    // absence of zero bytes, whatever a holder delivers.
    const std::size_t wideZero = wide.find(u'\0');
    if (wideZero != std::u16string::npos) wide.resize(wideZero);
    // Only the value goes through the code-page conversion: tags and newline
    // are ASCII and map to the same bytes in every ANSI code page and in
    // UTF-8, so converting the whole wide line would give exactly these
    // bytes. An empty value skips the conversion altogether
    // (WideCharToMultiByte rejects a zero-length input), which again gives
    // the same bytes.
    std::string narrow;
    if (!wide.empty()) narrow = source.WideToNarrow(wide);
    return InventoryValue::Of(std::move(narrow));
  } catch (const InventoryError& error) {
    return InventoryValue::Failing(error.code());
  }
}

// Reads the properties of one object in order; false when a value was
// unconvertible, which ends the reading.
template <class Object, std::size_t N>
bool ReadProperties(InventorySource& source, InventoryObject& object, PropertyValue& holder,
                    const PropertySpec<Object> (&specs)[N], Object& facts) {
  for (const PropertySpec<Object>& spec : specs) {
    InventoryValue& value = facts.*spec.value;
    value = ReadValue(source, object, holder, spec.name);
    if (value.kind == InventoryValue::Kind::Unconvertible) return false;
  }
  return true;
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

InventoryFacts ReadInventoryFacts(InventorySource& source, bool withDiskSize) {
  InventoryFacts facts;
  // Declaration order = reverse release order (see the file comment).
  std::unique_ptr<InventoryLocator> locator;
  std::unique_ptr<InventoryConnection> connection;
  std::unique_ptr<InventoryEnumerator> firmware;
  std::unique_ptr<InventoryEnumerator> disks;

  if (Failed(source.CreateLocator(locator)) || !locator) {
    locator.reset();
    return facts;
  }
  if (Failed(locator->ConnectServer(kInventoryNamespace, connection)) || !connection) {
    locator.reset();
    connection.reset();
    return facts;
  }
  facts.connected = true;

  // The one holder every property is read into; it holds no value between
  // properties, so it goes before the objects it was read from.
  std::unique_ptr<PropertyValue> holder = source.MakeValueHolder();
  if (!holder) throw std::bad_alloc();

  bool reading = true;  // no unconvertible value met yet
  if (!Failed(connection->ExecQuery(kInventoryQueryLanguage, kFirmwareQuery, firmware))) {
    facts.firmwareQueried = true;
    if (firmware) {
      while (reading) {
        std::unique_ptr<InventoryObject> object = NextObject(*firmware);
        if (!object) break;
        reading = ReadProperties(source, *object, *holder, kFirmwareProperties, facts.firmware.emplace_back());
      }
    }
  } else {
    firmware.reset();  // an enumerator handed back with a failure is not used
  }

  if (reading) {
    if (!Failed(connection->ExecQuery(kInventoryQueryLanguage, kDiskQuery, disks))) {
      facts.disksQueried = true;
      if (disks) {
        while (reading) {
          std::unique_ptr<InventoryObject> object = NextObject(*disks);
          if (!object) break;
          DiskObject& disk = facts.disks.emplace_back();
          reading = ReadProperties(source, *object, *holder, kDiskProperties, disk);
          // On a virtual machine the disk size is left out: not even read.
          if (reading && withDiskSize) {
            InventoryValue& size = disk.*kDiskSizeProperty.value;
            size = ReadValue(source, *object, *holder, kDiskSizeProperty.name);
            reading = size.kind != InventoryValue::Kind::Unconvertible;
          }
        }
      }
    } else {
      disks.reset();
    }
  }

  holder.reset();
  disks.reset();
  firmware.reset();
  connection.reset();
  locator.reset();
  return facts;
}

}  // namespace machprint
