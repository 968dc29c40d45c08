/*
 * Turns the bytes of a crypto-agile TCG event log into a list of events, replays their digests
 * into the PCR values they add up to, and reads the Secure Boot variables out of the events of PCR
 * 7. ParseEventLog checks sizes, PCR indexes and digest lists. ReplayEventLog and ReadSecureBoot
 * index and compare on the strength of those checks, so they need a log that parsed without error.
 * PcrsNotReplayed compares a replayed bank with quoted values, which ties the log to what was
 * quoted.
 */
#include "anchor/event_log.h"

#include <algorithm>
#include <cstring>

#include "anchor/anchor_format.h"
#include "base/little_endian.h"

namespace machprint::anchor {
namespace {

// A reader over the log that refuses, never reads past the end.
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t offset() const { return offset_; }
  bool done() const { return offset_ == size_; }
  // Cannot wrap: offset_ moves only after a check against left(), so it stays at most size_.
  // Comparing a count with what is left also avoids the overflow that offset_ + count could have.
  std::size_t left() const { return size_ - offset_; }

  bool U8(std::uint8_t& out) {
    if (left() < 1) return false;
    out = data_[offset_++];
    return true;
  }
  bool U16(std::uint16_t& out) {
    if (left() < 2) return false;
    out = LoadLe16(data_ + offset_);
    offset_ += 2;
    return true;
  }
  bool U32(std::uint32_t& out) {
    if (left() < 4) return false;
    out = LoadLe32(data_ + offset_);
    offset_ += 4;
    return true;
  }
  // The check comes before the copy, so a huge count read from the log fails without allocating
  // anything. The bytes are copied, so the result does not depend on the log's buffer.
  bool Bytes(std::size_t count, std::vector<std::uint8_t>& out) {
    if (left() < count) return false;
    out.assign(data_ + offset_, data_ + offset_ + count);
    offset_ += count;
    return true;
  }
  bool Skip(std::size_t count) {
    if (left() < count) return false;
    offset_ += count;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// Fifteen characters and the terminating NUL fill the 16 bytes, and the comparisons include the
// NUL.
constexpr char kLogHeaderSignature[16] = "Spec ID Event03";
constexpr char kStartupLocalitySignature[16] = "StartupLocality";

// Digest size in bytes, or 0 for an algorithm not known here; ParseLogHeader then goes by the size
// the log declares.
std::size_t KnownSize(std::uint16_t algorithm) {
  switch (algorithm) {
    case kAlgSha1: return 20;
    case kAlgSha256: return 32;
    case kAlgSha384: return 48;
    case kAlgSha512: return 64;
    case kAlgSm3: return 32;
    default: return 0;
  }
}

// The log's header event: its signature and the digest algorithms with their sizes.
EventLogError ParseLogHeader(const std::vector<std::uint8_t>& data, EventLog& log) {
  // A cursor over the header's own data, so that its fields cannot run on into the events that
  // follow it.
  Cursor in(data.data(), data.size());
  std::vector<std::uint8_t> signature;
  std::uint32_t platformClass = 0, count = 0;
  std::uint8_t minor = 0, major = 0, errata = 0, uintnSize = 0;
  if (!in.Bytes(16, signature) || std::memcmp(signature.data(), kLogHeaderSignature, 16) != 0 ||
      !in.U32(platformClass) || !in.U8(minor) || !in.U8(major) || !in.U8(errata) || !in.U8(uintnSize)) {
    return EventLogError::kNotCryptoAgile;
  }
  if (major != 2 || (uintnSize != 1 && uintnSize != 2)) return EventLogError::kNotCryptoAgile;
  if (!in.U32(count)) return EventLogError::kNotCryptoAgile;
  if (count == 0 || count > kEventLogMaxAlgorithms) return EventLogError::kBadAlgorithms;
  for (std::uint32_t i = 0; i < count; ++i) {
    AlgorithmSize entry;
    if (!in.U16(entry.algorithm) || !in.U16(entry.size)) return EventLogError::kNotCryptoAgile;
    const std::size_t known = KnownSize(entry.algorithm);
    // A known algorithm must declare its true size: SHA-256 with 20 is refused. An unknown one may
    // declare 1 to kDigestMaxBytes, which is enough to step over its digests in the events.
    if (entry.size == 0 || entry.size > kDigestMaxBytes || (known != 0 && entry.size != known)) {
      return EventLogError::kBadAlgorithms;
    }
    // An algorithm listed twice would make the size lookup in ParseEvent2 ambiguous and give two
    // banks for one algorithm.
    for (const AlgorithmSize& seen : log.algorithms) {
      if (seen.algorithm == entry.algorithm) return EventLogError::kBadAlgorithms;
    }
    log.algorithms.push_back(entry);
  }
  std::uint8_t vendorSize = 0;
  // The vendor bytes are skipped unread, and the header must end exactly after them.
  if (!in.U8(vendorSize) || !in.Skip(vendorSize) || !in.done()) return EventLogError::kNotCryptoAgile;
  return EventLogError::kNone;
}

// One TCG_PCR_EVENT2 record.
EventLogError ParseEvent2(Cursor& in, const EventLog& log, LogEvent& event) {
  std::uint32_t count = 0, dataSize = 0;
  if (!in.U32(event.pcr) || !in.U32(event.type) || !in.U32(count)) return EventLogError::kTruncated;
  if (event.pcr >= kPcrCount) return EventLogError::kBadPcrIndex;
  // With the two checks in the loop (listed, not seen before), an equal count means that each
  // event carries exactly one digest for each listed algorithm, in whatever order.
  if (count != log.algorithms.size()) return EventLogError::kBadDigests;
  for (std::uint32_t i = 0; i < count; ++i) {
    EventDigest digest;
    if (!in.U16(digest.algorithm)) return EventLogError::kTruncated;
    const auto listed = std::find_if(log.algorithms.begin(), log.algorithms.end(),
                                     [&](const AlgorithmSize& a) { return a.algorithm == digest.algorithm; });
    if (listed == log.algorithms.end()) return EventLogError::kBadDigests;
    for (const EventDigest& seen : event.digests) {
      if (seen.algorithm == digest.algorithm) return EventLogError::kBadDigests;
    }
    // The record does not state the digest's length, so it comes from the header's list. A wrong
    // size there would shift the rest of the log.
    if (!in.Bytes(listed->size, digest.digest)) return EventLogError::kTruncated;
    event.digests.push_back(std::move(digest));
  }
  if (!in.U32(dataSize)) return EventLogError::kTruncated;
  if (dataSize > kEventDataMaxBytes) return EventLogError::kTooLarge;
  if (!in.Bytes(dataSize, event.data)) return EventLogError::kTruncated;
  return EventLogError::kNone;
}

// Accepts 16 bytes or more, not just the valid 17, so that an event with the signature but a
// missing or overlong locality reaches ParseEventLog's check and is refused there instead of
// passing as an ordinary event.
bool IsStartupLocality(const LogEvent& event) {
  return event.type == kEvNoAction && event.data.size() >= 16 &&
         std::memcmp(event.data.data(), kStartupLocalitySignature, 16) == 0;
}

}  // namespace

const char* EventLogErrorName(EventLogError error) {
  switch (error) {
    case EventLogError::kNone: return "none";
    case EventLogError::kTooLarge: return "too large";
    case EventLogError::kTruncated: return "truncated";
    case EventLogError::kNotCryptoAgile: return "not a crypto-agile log";
    case EventLogError::kBadAlgorithms: return "bad algorithm list";
    case EventLogError::kBadDigests: return "bad event digests";
    case EventLogError::kBadPcrIndex: return "bad PCR index";
    case EventLogError::kBadStartupLocality: return "bad StartupLocality event";
  }
  return "unknown";
}

EventLogParse ParseEventLog(const std::uint8_t* data, std::size_t size) {
  EventLogParse result;
  // Returns a copy of the result as it stands, so events parsed before the failure are still in
  // its log; the error has to be looked at first.
  auto fail = [&](EventLogError error, std::size_t offset) {
    result.error = error;
    result.errorOffset = offset;
    return result;
  };
  if (size > kEventLogMaxBytes) return fail(EventLogError::kTooLarge, 0);
  Cursor in(data, size);

  // The header, in the SHA-1 layout: PCR 0, EV_NO_ACTION, 20 zero bytes.
  std::uint32_t pcr = 0, type = 0, headerSize = 0;
  std::vector<std::uint8_t> sha1, header;
  if (!in.U32(pcr) || !in.U32(type) || !in.Bytes(20, sha1) || !in.U32(headerSize)) {
    return fail(EventLogError::kTruncated, 0);
  }
  if (pcr != 0 || type != kEvNoAction || std::any_of(sha1.begin(), sha1.end(), [](std::uint8_t b) { return b != 0; })) {
    return fail(EventLogError::kNotCryptoAgile, 0);
  }
  if (headerSize > kEventDataMaxBytes) return fail(EventLogError::kTooLarge, 0);
  if (!in.Bytes(headerSize, header)) return fail(EventLogError::kTruncated, 0);
  if (const EventLogError error = ParseLogHeader(header, result.log); error != EventLogError::kNone) {
    return fail(error, 0);
  }

  bool pcr0Extended = false, localitySeen = false;
  while (!in.done()) {
    // Taken before the record is read, so that an error points at the start of the bad record and
    // not at the field that failed.
    const std::size_t offset = in.offset();
    if (result.log.events.size() >= kEventLogMaxEvents) return fail(EventLogError::kTooLarge, offset);
    LogEvent event;
    event.offset = offset;
    if (const EventLogError error = ParseEvent2(in, result.log, event); error != EventLogError::kNone) {
      return fail(error, offset);
    }
    if (IsStartupLocality(event)) {
      // The locality byte follows the signature, and comes before PCR 0 is
      // first extended, once.
      if (event.data.size() != 17 || event.pcr != 0 || localitySeen || pcr0Extended) {
        return fail(EventLogError::kBadStartupLocality, offset);
      }
      localitySeen = true;
      result.log.startupLocality = event.data[16];
    } else if (event.type != kEvNoAction && event.pcr == 0) {
      // EV_NO_ACTION events are not extended into a PCR, so they do not count here, just as
      // ReplayEventLog skips them.
      pcr0Extended = true;
    }
    result.log.events.push_back(std::move(event));
  }
  return result;
}

// Gives one bank for each listed algorithm that BankDigest supports, in the header's order.
// Others, such as SHA-512, are left out, so the result can be empty.
std::vector<PcrBank> ReplayEventLog(const EventLog& log) {
  std::vector<PcrBank> banks;
  for (const AlgorithmSize& algorithm : log.algorithms) {
    if (algorithm.algorithm != kAlgSha1 && algorithm.algorithm != kAlgSha256 && algorithm.algorithm != kAlgSha384) {
      continue;
    }
    PcrBank bank;
    bank.algorithm = algorithm.algorithm;
    for (auto& value : bank.values) value.assign(algorithm.size, 0);
    // PCRs start as zeros, except that PCR 0 holds the startup locality in its last byte: locality
    // 3 gives a SHA-256 value of 31 zero bytes and then 3.
    bank.values[0].back() = log.startupLocality;
    std::vector<std::uint8_t> joined;
    for (const LogEvent& event : log.events) {
      if (event.type == kEvNoAction) continue;
      for (const EventDigest& digest : event.digests) {
        if (digest.algorithm != bank.algorithm) continue;
        std::vector<std::uint8_t>& value = bank.values[event.pcr];
        // The extend operation: the new value is the hash of the old value followed by the event's
        // digest, for SHA-256 64 bytes in and 32 out. The order of events therefore matters.
        joined.assign(value.begin(), value.end());
        joined.insert(joined.end(), digest.digest.begin(), digest.digest.end());
        value = BankDigest(bank.algorithm, joined.data(), joined.size());
      }
    }
    banks.push_back(std::move(bank));
  }
  return banks;
}

// Returns the quoted indexes whose value differs from the bank's, in the quote's order; empty when
// all of them match, and also when nothing was quoted. An index out of range counts as wrong and
// is tested first, before it is used. Values of another length, from another bank's algorithm,
// differ too.
std::vector<std::uint32_t> PcrsNotReplayed(const PcrBank& bank, const std::vector<QuotedPcr>& quoted) {
  std::vector<std::uint32_t> wrong;
  for (const QuotedPcr& pcr : quoted) {
    if (pcr.index >= kPcrCount || bank.values[pcr.index] != pcr.value) wrong.push_back(pcr.index);
  }
  return wrong;
}

namespace {

// EFI_GLOBAL_VARIABLE and EFI_IMAGE_SECURITY_DATABASE_GUID, as stored
// (the first three fields little-endian).
constexpr std::uint8_t kGlobalVariableGuid[16] = {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11,
                                                  0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c};
constexpr std::uint8_t kSecurityDatabaseGuid[16] = {0xcb, 0xb2, 0x19, 0xd7, 0x3a, 0x3d, 0x96, 0x45,
                                                    0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f};

// Compares UTF-16LE units with ASCII, so "db" matches the bytes 64 00 62 00. The length is
// compared first, which keeps "db" from matching "dbx". The caller makes sure that 2 * chars bytes
// are there.
bool NameIs(const std::uint8_t* name, std::size_t chars, const char* ascii) {
  if (chars != std::strlen(ascii)) return false;
  for (std::size_t i = 0; i < chars; ++i) {
    if (name[2 * i] != static_cast<std::uint8_t>(ascii[i]) || name[2 * i + 1] != 0) return false;
  }
  return true;
}

}  // namespace

// Stops at the first error and returns what was gathered up to then, so the error decides whether
// the other fields count.
SecureBootState ReadSecureBoot(const EventLog& log) {
  SecureBootState state;
  if (std::none_of(log.algorithms.begin(), log.algorithms.end(),
                   [](const AlgorithmSize& a) { return a.algorithm == kAlgSha256; })) {
    state.error = SecureBootError::kNoSha256;
    return state;
  }
  for (const LogEvent& event : log.events) {
    if (event.pcr != 7 || event.type != kEvEfiVariableDriverConfig) continue;
    // UEFI_VARIABLE_DATA: the GUID, the name's length in UTF-16 units and
    // the data's length (64-bit each), the name, the data.
    const std::vector<std::uint8_t>& data = event.data;
    if (data.size() < 32) {
      state.error = SecureBootError::kMalformed;
      return state;
    }
    const std::uint64_t nameChars = LoadLe64(data.data() + 16);
    const std::uint64_t valueSize = LoadLe64(data.data() + 24);
    const std::size_t left = data.size() - 32;
    // The first test keeps 2 * nameChars from overflowing or exceeding what is left. "SecureBoot"
    // with a one-byte value has 53 bytes of data: left is 21, the name takes 20 and valueSize must
    // be 1.
    if (nameChars > left / 2 || valueSize != left - 2 * nameChars) {
      state.error = SecureBootError::kMalformed;
      return state;
    }
    const auto measured = std::find_if(event.digests.begin(), event.digests.end(),
                                       [](const EventDigest& d) { return d.algorithm == kAlgSha256; });
    // The replay covers only the digests, not the event data. Hashing the data and comparing it
    // with the logged digest binds the name and value to the PCR before either is used.
    const std::array<std::uint8_t, 32> digest = Sha256(data.data(), data.size());
    if (measured == event.digests.end() || !std::equal(digest.begin(), digest.end(), measured->digest.begin())) {
      state.error = SecureBootError::kDigestMismatch;
      return state;
    }
    const std::uint8_t* name = data.data() + 32;
    const std::uint8_t* value = name + 2 * nameChars;
    const bool global = std::memcmp(data.data(), kGlobalVariableGuid, 16) == 0;
    const bool security = std::memcmp(data.data(), kSecurityDatabaseGuid, 16) == 0;
    std::optional<std::array<std::uint8_t, 32>>* slot = nullptr;
    if (global && NameIs(name, nameChars, "SecureBoot")) {
      if (state.measured) {
        state.error = SecureBootError::kRepeated;
        return state;
      }
      state.measured = true;
      // An empty value, a longer one or a byte other than 1 counts as measured but not enabled.
      state.enabled = valueSize == 1 && value[0] == 1;
      continue;
    }
    if (global && NameIs(name, nameChars, "PK")) slot = &state.pk;
    if (global && NameIs(name, nameChars, "KEK")) slot = &state.kek;
    if (security && NameIs(name, nameChars, "db")) slot = &state.db;
    if (security && NameIs(name, nameChars, "dbx")) slot = &state.dbx;
    if (slot == nullptr) continue;
    // A second measurement of the same variable is an error, even with an equal value, so neither
    // the first nor the last silently wins.
    if (slot->has_value()) {
      state.error = SecureBootError::kRepeated;
      return state;
    }
    *slot = Sha256(value, static_cast<std::size_t>(valueSize));
  }
  return state;
}

}  // namespace machprint::anchor
