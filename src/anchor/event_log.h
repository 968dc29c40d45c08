#ifndef MACHPRINT_ANCHOR_EVENT_LOG_H_
#define MACHPRINT_ANCHOR_EVENT_LOG_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace machprint::anchor {

// The firmware's TCG event log in the crypto-agile format (TCG PC Client
// Platform Firmware Profile, 10.2): a first event in the SHA-1 layout
// (TCG_PCR_EVENT) whose data is the log's header, naming the
// digest algorithms and their sizes, then TCG_PCR_EVENT2 records, each with
// one digest per algorithm of the header (TPML_DIGEST_VALUES). All of it is
// little-endian. Pure functions: no TPM, no files, no system calls; the
// log's bytes are outside input (the fuzz target drives the parser).

inline constexpr std::uint16_t kAlgSha1 = 0x0004;
inline constexpr std::uint16_t kAlgSha256 = 0x000B;
inline constexpr std::uint16_t kAlgSha384 = 0x000C;
inline constexpr std::uint16_t kAlgSha512 = 0x000D;
inline constexpr std::uint16_t kAlgSm3 = 0x0012;

inline constexpr std::uint32_t kEvNoAction = 0x00000003;
inline constexpr std::uint32_t kEvSeparator = 0x00000004;
inline constexpr std::uint32_t kEvEfiVariableDriverConfig = 0x80000001;

// Limits: a firmware log is tens of kilobytes and a few hundred events.
inline constexpr std::size_t kEventLogMaxBytes = 8u << 20;
inline constexpr std::size_t kEventLogMaxEvents = 16384;
inline constexpr std::size_t kEventDataMaxBytes = 1u << 20;
inline constexpr std::size_t kEventLogMaxAlgorithms = 8;
inline constexpr std::size_t kDigestMaxBytes = 64;
inline constexpr std::uint32_t kPcrCount = 24;

enum class EventLogError {
  kNone,
  kTooLarge,            // the log, an event's data or the event count over its limit
  kTruncated,           // a field runs past the end of the log
  kNotCryptoAgile,      // the first event is not the log's header event
  kBadAlgorithms,       // the header's algorithm list: none, too many, repeated, a known one with the wrong size
  kBadDigests,          // an event's digests are not exactly the header's algorithms
  kBadPcrIndex,         // a PCR index of 24 or more
  kBadStartupLocality,  // a StartupLocality event that is malformed, repeated or after PCR 0 was extended
};

// The text of an error, for messages ("truncated", ...).
const char* EventLogErrorName(EventLogError error);

struct AlgorithmSize {
  std::uint16_t algorithm = 0;
  std::uint16_t size = 0;
};

struct EventDigest {
  std::uint16_t algorithm = 0;
  std::vector<std::uint8_t> digest;
};

struct LogEvent {
  std::size_t offset = 0;  // where the record starts in the log
  std::uint32_t pcr = 0;
  std::uint32_t type = 0;
  std::vector<EventDigest> digests;  // in the log's order
  std::vector<std::uint8_t> data;
};

struct EventLog {
  std::vector<AlgorithmSize> algorithms;  // the header's, in its order
  std::uint8_t startupLocality = 0;       // PCR 0's starting locality (0, 3 or 4)
  std::vector<LogEvent> events;           // after the header
};

struct EventLogParse {
  EventLogError error = EventLogError::kNone;
  std::size_t errorOffset = 0;  // the record where parsing stopped
  EventLog log;
};

// Reads the whole log: every length checked against what is left, every
// count against its limit; nothing is read past `size`. On an error `log`
// holds what was read before it and must not be used.
EventLogParse ParseEventLog(const std::uint8_t* data, std::size_t size);

// The PCR values one bank of the log replays to: each PCR starts at zero
// (PCR 0 at its startup locality in the last byte), and each event other
// than EV_NO_ACTION extends its PCR with its digest of that bank.
struct PcrBank {
  std::uint16_t algorithm = 0;
  std::array<std::vector<std::uint8_t>, kPcrCount> values;
};

// The banks the log carries among SHA-1, SHA-256 and SHA-384 (the ones this
// library can hash), in the header's order.
std::vector<PcrBank> ReplayEventLog(const EventLog& log);

// The digest of `size` bytes by one of those algorithms; empty for another.
std::vector<std::uint8_t> BankDigest(std::uint16_t algorithm, const std::uint8_t* data, std::size_t size);

struct QuotedPcr {
  std::uint32_t index = 0;
  std::vector<std::uint8_t> value;
};

// The quoted PCRs the replayed bank does not reproduce, in the order given:
// empty when the log replays to all of them.
std::vector<std::uint32_t> PcrsNotReplayed(const PcrBank& bank, const std::vector<QuotedPcr>& quoted);

// Secure Boot as PCR 7's EV_EFI_VARIABLE_DRIVER_CONFIG events measured it:
// the SecureBoot variable (enabled when its one byte is 1) and SHA-256 of
// the data of PK, KEK, db and dbx. An event's data is believed only when
// its SHA-256 digest in the log is the digest of that data: the PCR binds
// the digest, not the data beside it.
enum class SecureBootError {
  kNone,
  kNoSha256,        // the log has no SHA-256 bank
  kMalformed,       // a variable event's data is not a UEFI_VARIABLE_DATA
  kDigestMismatch,  // an event's data is not what its digest measured
  kRepeated,        // a variable measured twice
};

struct SecureBootState {
  SecureBootError error = SecureBootError::kNone;
  bool measured = false;  // the SecureBoot variable was measured
  bool enabled = false;
  std::optional<std::array<std::uint8_t, 32>> pk, kek, db, dbx;
};

SecureBootState ReadSecureBoot(const EventLog& log);

}  // namespace machprint::anchor

#endif  // MACHPRINT_ANCHOR_EVENT_LOG_H_
