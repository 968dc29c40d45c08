// Helpers shared by the GetHwid-core tests: one call over a fake platform,
// and the record and identifier computed independently from the facts.
#ifndef MACHPRINT_TESTS_EXPORT_CALL_SUPPORT_H_
#define MACHPRINT_TESTS_EXPORT_CALL_SUPPORT_H_

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "digest/ocb.h"
#include "export/hardware_id.h"
#include "export/hardware_id_internal.h"
#include "record/machine_record.h"
#include "export/fake_platform.h"

namespace machprint::testing_export {

using Id = std::array<std::uint8_t, 16>;
using Pair = std::array<std::uint8_t, 2>;

struct CallResult {
  bool ok = false;
  Pair status{};
  Id id{};
};

// One call with buffers prefilled with 0xCC.
inline CallResult Call(FakePlatform& platform, const internal::DigestOps* ops = nullptr,
                       RecordObserver* observer = nullptr) {
  CallResult result;
  result.status.fill(0xCC);
  result.id.fill(0xCC);
  result.ok = ops == nullptr
                  ? ComputeHardwareId(platform, result.status.data(), result.id.data(), observer)
                  : internal::ComputeHardwareIdWith(*ops, platform, result.status.data(), result.id.data(),
                                                    observer);
  return result;
}

inline CallResult Call(const FakeFacts& facts) {
  FakePlatform platform(facts);
  return Call(platform);
}

// The inventory text as the collectors compose it for these facts.
inline std::string ExpectedText(const FakeFacts& facts) {
  const auto narrow = [](const std::u16string& wide) {
    std::string out;
    for (char16_t c : wide) out.push_back(static_cast<char>(c));
    return out;
  };
  const auto entries = [&](const FakeObject& object, std::initializer_list<std::pair<const char16_t*, const char*>> tags) {
    std::string out;
    for (const auto& [property, tag] : tags) {
      for (const auto& [name, value] : object) {
        if (name == property) out += tag + narrow(value) + "\n";
      }
    }
    return out;
  };
  std::string text = "@BIO";
  for (const FakeObject& object : facts.firmware) {
    text += entries(object, {{u"Name", "@NA"},
                             {u"Manufacturer", "@MA"},
                             {u"BuildNumber", "@BN"},
                             {u"SerialNumber", "@SN"},
                             {u"Version", "@VE"}});
  }
  for (const FakeObject& object : facts.disks) {
    text += "@DIS\n";
    if (facts.indicator == 0) {
      text += entries(object, {{u"Model", "@MO"}, {u"SerialNumber", "@DSN"}, {u"Size", "@SI"}});
    } else {
      text += entries(object, {{u"Model", "@MO"}, {u"SerialNumber", "@DSN"}});
    }
  }
  return text;
}

// The record built by hand from the facts, following the record layout.
// Returns the digested length.
inline std::size_t ExpectedRecord(const FakeFacts& facts, std::vector<std::uint8_t>& record) {
  record.assign(kRecordSize, 0);
  record[0] = 1;
  record[1] = facts.indicator;
  if (facts.indicator == 0) {
    StoreLe32(&record[4], facts.memoryKnown ? static_cast<std::uint32_t>(facts.memoryBytes >> 20) : 0);
    StoreLe32(&record[8], facts.processors);
    const auto leaf = [&](std::uint32_t n) {
      const auto found = facts.cpuid.find(n);
      return found == facts.cpuid.end() ? CpuidRegisters{} : found->second;
    };
    StoreLe32(&record[12], leaf(0).eax);
    StoreLe32(&record[16], leaf(0).ebx);
    StoreLe32(&record[20], leaf(0).ecx);
    StoreLe32(&record[24], leaf(0).edx);
    StoreLe32(&record[28], leaf(1).eax);
    // The fakes' adapters all pass the filters; used slots sort ascending by
    // the entry read as a little-endian number.
    std::vector<std::uint64_t> keys;
    for (const AdapterInfo& adapter : facts.adapters) {
      std::uint8_t entry[8] = {};
      std::memcpy(entry, adapter.address, 6);
      keys.push_back(LoadLe64(entry));
    }
    std::sort(keys.begin(), keys.end());
    for (std::size_t i = 0; i < keys.size() && i < kAdapterSlotCount; ++i) StoreLe64(&record[48 + 8 * i], keys[i]);
  }
  std::memcpy(&record[304], facts.computerName.data(), facts.computerName.size());
  std::memcpy(&record[320], facts.sidText.data(), facts.sidText.size());
  const std::string text = ExpectedText(facts);
  const std::size_t stored = std::min(text.size(), kTextFieldSize);
  std::memcpy(&record[384], text.data(), stored);
  return 384 + stored;
}

// OCB tag with the built-in key and the zero nonce over a digested prefix.
inline Id ReferenceTag(const std::uint8_t* message, std::size_t length) {
  DigestHolder holder;
  Id tag{};
  if (!OcbSetup(holder)) return tag;
  const std::uint8_t nonce[16] = {};
  std::vector<std::uint8_t> ciphertext(length == 0 ? 1 : length);
  OcbEncrypt(nonce, message, *holder.state, static_cast<std::uint32_t>(length), ciphertext.data(), tag.data());
  OcbReleaseContext(holder);
  OcbReleaseState(holder);
  return tag;
}

inline Id ExpectedId(const FakeFacts& facts) {
  std::vector<std::uint8_t> record;
  const std::size_t length = ExpectedRecord(facts, record);
  return ReferenceTag(record.data(), length);
}

}  // namespace machprint::testing_export

#endif  // MACHPRINT_TESTS_EXPORT_CALL_SUPPORT_H_
