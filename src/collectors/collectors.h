#ifndef MACHPRINT_COLLECTORS_COLLECTORS_H_
#define MACHPRINT_COLLECTORS_COLLECTORS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/processor_id.h"
#include "collectors/adapter_facts.h"
#include "collectors/host_fact_values.h"
#include "collectors/inventory_facts.h"
#include "collectors/inventory_format.h"
#include "record/machine_record.h"

namespace machprint {

// Composes the tagged firmware and fixed-disk text from the inventory facts.
// Returns false only when the facts are not connected (the text is then
// empty). With a nonzero indicator no disk size enters the text. Throws
// InventoryError at the first unconvertible value it comes to (and
// std::bad_alloc when memory runs out). With a `composition`, also reports
// there where each section and entry went (the text is the same).
bool CollectInventoryText(const InventoryFacts& facts, std::uint8_t indicator, std::string& text,
                          InventoryComposition* composition = nullptr);

// Fills memory, processor count, computer name and the machine SID text from
// the host facts, and both CPUID blocks from `cpu`, in the record header. A
// fact the system does not have leaves its field zero. Only what `cpu`
// throws leaves here.
void CollectHostFacts(const HostFacts& facts, const CpuidReader& cpu, MachineRecord& record);

// Fills the adapter table with the first 32 adapters of the list, in list
// order, that pass the filters, and sorts them.
void CollectAdapterTable(const AdapterFacts& facts, MachineRecord& record) noexcept;

// The adapter filters: a 6-byte address that is not 00-FF-.., not all zero
// and not 00-55-56-.., on an interface of type 6, 9 or 15.
bool AcceptAdapter(const AdapterInfo& adapter) noexcept;

// Sorts the first `count` slots of the adapter table (at most 32) into
// ascending order of their 8 bytes read as a signed 64-bit little-endian key,
// by exactly `count` exchange passes over neighbouring pairs.
void SortAdapterTable(MachineRecord& record, std::size_t count) noexcept;

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_COLLECTORS_H_
