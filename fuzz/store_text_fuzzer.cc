// StoreInventoryText with any text, zero bytes included: the stored length
// is min(L, 8192), the field holds the text's first S bytes followed by one
// zero byte when there is room, nothing else in the record changes, and
// nothing is written before or after the record (guard bytes, and the
// address sanitizer on the exact-size copy).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "record/machine_record.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "store_text_fuzzer: %s\n", what);
  std::abort();
}

constexpr std::size_t kGuardSize = 64;
constexpr std::uint8_t kGuard = 0xA5;

// The record between two guard stretches; MachineRecord is a plain byte
// block, so the three lie back to back.
struct Guarded {
  std::uint8_t before[kGuardSize];
  machprint::MachineRecord record;
  std::uint8_t after[kGuardSize];
};
static_assert(sizeof(Guarded) == 2 * kGuardSize + machprint::kRecordSize);

// A header of recognisable bytes and a zero-filled text field, as the call
// has it when the text is stored.
void Prepare(machprint::MachineRecord& record) {
  for (std::size_t i = 0; i < machprint::kHeaderSize; ++i) record.bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::memset(record.bytes + machprint::kTextFieldOffset, 0, machprint::kTextFieldSize);
}

void Check(const machprint::MachineRecord& record, std::string_view text, std::size_t stored) {
  using namespace machprint;
  const std::size_t expected = text.size() < kTextFieldSize ? text.size() : kTextFieldSize;
  if (stored != expected) Fail("S is not min(L, 8192)");
  for (std::size_t i = 0; i < kHeaderSize; ++i) {
    if (record.bytes[i] != static_cast<std::uint8_t>(i * 7 + 1)) Fail("a header byte changed");
  }
  const std::uint8_t* field = record.bytes + kTextFieldOffset;
  if (std::memcmp(field, text.data(), stored) != 0) Fail("the field does not hold the text's first S bytes");
  for (std::size_t i = stored; i < kTextFieldSize; ++i) {
    if (field[i] != 0) Fail("a byte after the stored text is not zero");
  }
  if (DigestedLength(stored) != kHeaderSize + stored || DigestedLength(stored) > kRecordSize) {
    Fail("the digested length leaves the record");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace machprint;
  // The input is the text; a first byte of 0xFF asks for it repeated past the
  // field's size, so that long texts are reached with short inputs.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string longText;
  if (size > 1 && data[0] == 0xFF) {
    text.remove_prefix(1);
    while (longText.size() < kTextFieldSize + 64) longText.append(text);
    text = longText;
  }

  auto guarded = std::make_unique<Guarded>();
  std::memset(guarded->before, kGuard, kGuardSize);
  std::memset(guarded->after, kGuard, kGuardSize);
  Prepare(guarded->record);
  const std::size_t stored = StoreInventoryText(guarded->record, text);
  Check(guarded->record, text, stored);
  for (std::size_t i = 0; i < kGuardSize; ++i) {
    if (guarded->before[i] != kGuard || guarded->after[i] != kGuard) Fail("a write outside the record");
  }

  // The same on a heap block of exactly the record's size.
  auto exact = std::make_unique<MachineRecord>();
  Prepare(*exact);
  Check(*exact, text, StoreInventoryText(*exact, text));
  return 0;
}
