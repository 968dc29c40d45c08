#ifndef MACHPRINT_COLLECTORS_INVENTORY_FACTS_H_
#define MACHPRINT_COLLECTORS_INVENTORY_FACTS_H_

// What the inventory step learns from the system, as plain facts: whether
// the management service could be reached, whether each query succeeded,
// and per delivered object each property's value. The composer turns them
// into the inventory text (collectors.h); the platforms gather them.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace machprint {

// Raised when a value cannot be copied or converted to text, or memory runs
// out while an entry is composed. It ends the inventory step, and with it the
// call, as a failure; it never leaves GetHwid. `code` is the source's own
// reason, for diagnostics only (on Windows the HRESULT of the failed call;
// the Windows layer defines them, collectors/windows/inventory_protocol.h).
class InventoryError : public std::exception {
 public:
  explicit InventoryError(std::int32_t code) noexcept : code_(code) {}
  std::int32_t code() const noexcept { return code_; }
  const char* what() const noexcept override { return "inventory value could not be converted"; }

 private:
  std::int32_t code_;
};

// One property of one delivered object.
struct InventoryValue {
  enum class Kind : std::uint8_t {
    Absent,         // the property could not be read (or was not asked for)
    Null,           // read, and null
    Empty,          // read, and holding nothing
    Text,           // read and converted: `text`
    Unconvertible,  // read, but not convertible to text: `error`
  };
  Kind kind = Kind::Absent;
  // The narrow text of the value (the ANSI code page on Windows, UTF-8
  // elsewhere); it may be empty. The text ends before its first zero byte
  // when it enters the inventory text.
  std::string text;
  // For Unconvertible: the source's reason code, which InventoryError carries.
  std::int32_t error = 0;

  static InventoryValue Null() { return {Kind::Null, {}, 0}; }
  static InventoryValue Empty() { return {Kind::Empty, {}, 0}; }
  static InventoryValue Of(std::string text) { return {Kind::Text, std::move(text), 0}; }
  static InventoryValue Failing(std::int32_t error) { return {Kind::Unconvertible, {}, error}; }
};

// One object of the firmware query.
struct FirmwareObject {
  InventoryValue name;
  InventoryValue manufacturer;
  InventoryValue buildNumber;
  InventoryValue serialNumber;
  InventoryValue version;
};

// One object of the fixed-disk query. The size is absent when it was not
// asked for (on a virtual machine).
struct DiskObject {
  InventoryValue model;
  InventoryValue serialNumber;
  InventoryValue size;
};

// Everything the step learnt, in the order it was delivered. A gatherer
// stops at the first unconvertible value: what would come after it is not
// read, and the composer fails when it gets there.
struct InventoryFacts {
  bool connected = false;        // the locator and the namespace connection were had
  bool firmwareQueried = false;  // the firmware query succeeded (it may still deliver nothing)
  std::vector<FirmwareObject> firmware;
  bool disksQueried = false;  // the fixed-disk query succeeded
  std::vector<DiskObject> disks;
};

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_INVENTORY_FACTS_H_
