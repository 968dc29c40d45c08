#ifndef MACHPRINT_COLLECTORS_COLLECTORS_H_
#define MACHPRINT_COLLECTORS_COLLECTORS_H_

#include <cstdint>
#include <string>

#include "collectors/adapter_source.h"
#include "collectors/host_source.h"
#include "collectors/inventory_source.h"
#include "export/machine_record.h"

namespace machprint {

// Composes the tagged firmware and fixed-disk text. Returns false only when
// the locator cannot be created or the connection fails (the text is then
// empty). With a nonzero indicator no disk "Size" is read. Throws
// InventoryError (or std::bad_alloc) when a value cannot be converted; every
// object it holds is released on the way out.
bool CollectInventoryText(InventorySource& source, std::uint8_t indicator, std::string& text);

// Fills memory, processor count, both CPUID blocks, computer name and the
// machine SID text in the record header. Never fails.
void CollectHostFacts(HostSource& source, MachineRecord& record) noexcept;

// Fills and sorts the adapter table. Never fails.
void CollectAdapterTable(AdapterSource& source, MachineRecord& record) noexcept;

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_COLLECTORS_H_
