// The firmware event log: a crypto-agile log built here, parsed, replayed
// to PCR values per bank, and read for the Secure Boot state; broken logs
// refused.
#include "anchor/event_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "anchor/anchor_format.h"

namespace machprint::anchor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Low byte first, as the log stores its integers: 0x000b becomes 0b 00. Bits above the lowest 16
// are dropped.
void Le16(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Le64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

const Bytes kGlobal = {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c};
const Bytes kSecurityDb = {0xcb, 0xb2, 0x19, 0xd7, 0x3a, 0x3d, 0x96, 0x45,
                           0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f};

// A log as a firmware writes it, with SHA-1 and SHA-256 banks; each event
// measured by the digest of its data unless told otherwise.
class LogBuilder {
 public:
  // Writes the first record, which has the older form: PCR, type, one 20-byte digest and the data
  // size, so its data begins at offset 32. In that data the algorithm count is at 24, the list at
  // 28 with 4 bytes an entry, and the vendor size after it. With two algorithms the record ends at
  // 32 + 37 = 69. MalformedLogsAreRefusedWithTheirReason patches bytes at these offsets.
  explicit LogBuilder(std::vector<std::uint16_t> algorithms = {kAlgSha1, kAlgSha256}) : algorithms_(algorithms) {
    // The NUL is added as a character because the signature field is 16 bytes long with it; one
    // inside the literal would end the string there.
    Bytes header = Text(std::string("Spec ID Event03") + '\0');
    Le32(header, 0);                            // platform class
    header.insert(header.end(), {0, 2, 0, 2});  // version 2.0, errata 0, UINTN of 8 bytes
    Le32(header, static_cast<std::uint32_t>(algorithms.size()));
    for (std::uint16_t a : algorithms) {
      Le16(header, a);
      // Any algorithm other than SHA-1 and SHA-256 is given 48 bytes, so a new bank of another
      // size needs its own case here.
      Le16(header, a == kAlgSha1 ? 20 : a == kAlgSha256 ? 32 : 48);
    }
    header.push_back(0);  // no vendor information
    Le32(log_, 0);
    Le32(log_, kEvNoAction);
    log_.insert(log_.end(), 20, 0);
    Le32(log_, static_cast<std::uint32_t>(header.size()));
    Append(log_, header);
  }

  // An event; `measured` is what the digests are of (its data by default).
  void Event(std::uint32_t pcr, std::uint32_t type, const Bytes& data, const Bytes* measured = nullptr) {
    // Taken before the record is written, so boundaries_[i] is where event i starts. The header
    // record is not in the list: boundaries_[0] is its end.
    boundaries_.push_back(log_.size());
    Le32(log_, pcr);
    Le32(log_, type);
    Le32(log_, static_cast<std::uint32_t>(algorithms_.size()));
    const Bytes& of = measured ? *measured : data;
    for (std::uint16_t a : algorithms_) {
      Le16(log_, a);
      // Events of type EV_NO_ACTION carry zeros instead of a digest. Hashing no data serves only
      // to learn the bank's digest length.
      Append(log_,
             type == kEvNoAction ? Bytes(BankDigest(a, nullptr, 0).size(), 0) : BankDigest(a, of.data(), of.size()));
    }
    Le32(log_, static_cast<std::uint32_t>(data.size()));
    Append(log_, data);
  }

  // Lays out a UEFI variable event: 16 bytes of GUID, two 8-byte lengths, the name in UTF-16, the
  // value. `measured` lets a test put the digest of other data beside this data.
  void Variable(const Bytes& guid, const std::string& name, const Bytes& value, const Bytes* measured = nullptr) {
    Bytes data = guid;
    // The length counts UTF-16 units, not bytes: "SecureBoot" is stored as 10 and takes 20 bytes.
    Le64(data, name.size());
    Le64(data, value.size());
    for (char c : name) {
      data.push_back(static_cast<std::uint8_t>(c));
      data.push_back(0);
    }
    Append(data, value);
    Event(7, kEvEfiVariableDriverConfig, data, measured);
  }

  // A firmware's boot: the startup locality, PCR 0 code, Secure Boot's
  // variables in PCR 7, separators.
  static LogBuilder Boot(bool secureBoot) {
    LogBuilder log;
    // The event data is 17 bytes: the 16-byte signature with its NUL, then the locality.
    Bytes locality = Text(std::string("StartupLocality") + '\0');
    locality.push_back(3);
    log.Event(0, kEvNoAction, locality);
    log.Event(0, 0x80000008, Text("platform firmware blob"));
    log.Variable(kGlobal, "SecureBoot", {static_cast<std::uint8_t>(secureBoot ? 1 : 0)});
    log.Variable(kGlobal, "PK", Text("platform key list"));
    log.Variable(kGlobal, "KEK", Text("key exchange key list"));
    log.Variable(kSecurityDb, "db", Text("allowed signatures"));
    log.Variable(kSecurityDb, "dbx", Text("forbidden signatures"));
    // Fixes the event order that the tests index by: 0 is the locality, 1 the firmware blob, 2 to
    // 6 the five variables, 7 to 14 the separators of PCR 0 to 7.
    for (std::uint32_t pcr = 0; pcr < 8; ++pcr) log.Event(pcr, kEvSeparator, {0, 0, 0, 0});
    return log;
  }

  const Bytes& bytes() const { return log_; }
  Bytes& mutable_bytes() { return log_; }
  const std::vector<std::size_t>& boundaries() const { return boundaries_; }

 private:
  std::vector<std::uint16_t> algorithms_;
  Bytes log_;
  std::vector<std::size_t> boundaries_;
};

// The TPM's extend for the SHA-256 bank: the new value is the hash of the old value followed by
// the digest. The order counts, and so does the order of the events.
Bytes Extend(const Bytes& value, const Bytes& digest) {
  Bytes joined = value;
  Append(joined, digest);
  const auto out = Sha256(joined.data(), joined.size());
  return Bytes(out.begin(), out.end());
}

Bytes Sha256Of(const Bytes& data) {
  const auto out = Sha256(data.data(), data.size());
  return Bytes(out.begin(), out.end());
}

TEST(EventLog, ParsesTheHeaderAndEveryEvent) {
  const LogBuilder built = LogBuilder::Boot(true);
  const EventLogParse parse = ParseEventLog(built.bytes().data(), built.bytes().size());
  ASSERT_EQ(parse.error, EventLogError::kNone) << EventLogErrorName(parse.error);
  ASSERT_EQ(parse.log.algorithms.size(), 2u);
  EXPECT_EQ(parse.log.algorithms[1].algorithm, kAlgSha256);
  EXPECT_EQ(parse.log.algorithms[1].size, 32);
  EXPECT_EQ(parse.log.startupLocality, 3);
  // 1 locality event, 1 firmware blob, 5 variables and 8 separators. The EV_NO_ACTION event is
  // listed although it is never extended; the header record is not listed.
  ASSERT_EQ(parse.log.events.size(), 15u);
  EXPECT_EQ(parse.log.events[2].pcr, 7u);
  EXPECT_EQ(parse.log.events[2].type, kEvEfiVariableDriverConfig);
  EXPECT_EQ(parse.log.events[2].offset, built.boundaries()[2]);
}

// Recomputes PCR 0 and PCR 7 by hand from the events Boot() wrote and compares them with the
// replay, then checks how quoted values that differ are reported.
TEST(EventLog, ReplaysEachBankFromTheStartupLocality) {
  const LogBuilder built = LogBuilder::Boot(true);
  const EventLogParse parse = ParseEventLog(built.bytes().data(), built.bytes().size());
  ASSERT_EQ(parse.error, EventLogError::kNone);
  const std::vector<PcrBank> banks = ReplayEventLog(parse.log);
  ASSERT_EQ(banks.size(), 2u);
  EXPECT_EQ(banks[0].algorithm, kAlgSha1);
  EXPECT_EQ(banks[0].values[0].size(), 20u);
  ASSERT_EQ(banks[1].algorithm, kAlgSha256);

  // PCR 0 from locality 3, PCR 7 from zero; EV_NO_ACTION not extended.
  Bytes pcr0(32, 0);
  // The startup locality becomes the last byte of PCR 0's starting value; the other 31 bytes stay
  // zero.
  pcr0[31] = 3;
  pcr0 = Extend(pcr0, Sha256Of(Text("platform firmware blob")));
  pcr0 = Extend(pcr0, Sha256Of({0, 0, 0, 0}));
  EXPECT_EQ(banks[1].values[0], pcr0);
  Bytes pcr7(32, 0);
  // Events 2 to 6 are the variables, each extended by the digest of its whole data, GUID and name
  // included.
  for (std::size_t i = 2; i < 7; ++i) pcr7 = Extend(pcr7, Sha256Of(parse.log.events[i].data));
  pcr7 = Extend(pcr7, Sha256Of({0, 0, 0, 0}));
  EXPECT_EQ(banks[1].values[7], pcr7);
  // Boot() writes no event for PCR 8, so it keeps its starting value.
  EXPECT_EQ(banks[1].values[8], Bytes(32, 0));

  std::vector<QuotedPcr> quoted;
  for (std::uint32_t i = 0; i < 8; ++i) quoted.push_back({i, banks[1].values[i]});
  EXPECT_TRUE(PcrsNotReplayed(banks[1], quoted).empty());
  // A TPM whose PCR 7 holds something else: the log is reported as not
  // replaying, and which PCR.
  quoted[7].value[0] ^= 1;
  // A value of the wrong length counts as a mismatch, also when its bytes are a prefix of the
  // right one.
  quoted[2].value = Bytes(31, 0);
  EXPECT_EQ(PcrsNotReplayed(banks[1], quoted), (std::vector<std::uint32_t>{2, 7}));
  // The parser refuses events for PCR 24, so a replay has no value for it. A quote that names it
  // is reported, even with an all-zero value, rather than passed over.
  EXPECT_EQ(PcrsNotReplayed(banks[1], {{24, Bytes(32, 0)}}), (std::vector<std::uint32_t>{24}));
}

TEST(EventLog, ReplaysSha384WhenTheLogCarriesIt) {
  LogBuilder built({kAlgSha384});
  built.Event(4, 0x80000003, Text("boot loader"));
  const EventLogParse parse = ParseEventLog(built.bytes().data(), built.bytes().size());
  ASSERT_EQ(parse.error, EventLogError::kNone) << EventLogErrorName(parse.error);
  const std::vector<PcrBank> banks = ReplayEventLog(parse.log);
  ASSERT_EQ(banks.size(), 1u);
  // Worked out here because Extend() is fixed to SHA-256: a 48-byte zero value, the 48-byte digest
  // of the 11 bytes "boot loader", and SHA-384 over the 96.
  Bytes joined(48, 0);
  const Bytes measured = BankDigest(kAlgSha384, reinterpret_cast<const std::uint8_t*>("boot loader"), 11);
  joined.insert(joined.end(), measured.begin(), measured.end());
  EXPECT_EQ(banks[0].values[4], BankDigest(kAlgSha384, joined.data(), joined.size()));
  EXPECT_EQ(banks[0].values[4].size(), 48u);
  // No SHA-256 bank: no Secure Boot state from it.
  EXPECT_EQ(ReadSecureBoot(parse.log).error, SecureBootError::kNoSha256);
}

TEST(EventLog, SecureBootStateOnAndOff) {
  for (const bool on : {true, false}) {
    const LogBuilder built = LogBuilder::Boot(on);
    const EventLogParse parse = ParseEventLog(built.bytes().data(), built.bytes().size());
    ASSERT_EQ(parse.error, EventLogError::kNone);
    const SecureBootState state = ReadSecureBoot(parse.log);
    EXPECT_EQ(state.error, SecureBootError::kNone);
    EXPECT_TRUE(state.measured);
    EXPECT_EQ(state.enabled, on);
    // The digests are optional, so they are checked before they are dereferenced. Each one is the
    // SHA-256 of the variable's value alone, unlike the event digest, which also covers GUID,
    // lengths and name.
    ASSERT_TRUE(state.pk && state.kek && state.db && state.dbx);
    EXPECT_EQ(Bytes(state.pk->begin(), state.pk->end()), Sha256Of(Text("platform key list")));
    EXPECT_EQ(Bytes(state.kek->begin(), state.kek->end()), Sha256Of(Text("key exchange key list")));
    EXPECT_EQ(Bytes(state.db->begin(), state.db->end()), Sha256Of(Text("allowed signatures")));
    EXPECT_EQ(Bytes(state.dbx->begin(), state.dbx->end()), Sha256Of(Text("forbidden signatures")));
  }
}

TEST(EventLog, SecureBootStateRefusesDataItsDigestDidNotMeasure) {
  // The log claims Secure Boot on beside the digest of "off": the PCR holds
  // the digest, so the claim is refused, not believed.
  LogBuilder built;
  // Builds by hand the same bytes that Variable() would write for the value 0: GUID, lengths 10
  // and 1, the UTF-16 name, the value. Only the last byte differs from the event data, so the
  // mismatch comes from the claim itself.
  Bytes off = kGlobal;
  Bytes name = {'S', 0, 'e', 0, 'c', 0, 'u', 0, 'r', 0, 'e', 0, 'B', 0, 'o', 0, 'o', 0, 't', 0};
  Bytes sizes;
  Le64(sizes, 10);
  Le64(sizes, 1);
  Append(off, sizes);
  Append(off, name);
  off.push_back(0);
  built.Variable(kGlobal, "SecureBoot", {1}, &off);
  const EventLogParse parse = ParseEventLog(built.bytes().data(), built.bytes().size());
  // The parse succeeds: comparing data with its digest is left to ReadSecureBoot.
  ASSERT_EQ(parse.error, EventLogError::kNone);
  EXPECT_EQ(ReadSecureBoot(parse.log).error, SecureBootError::kDigestMismatch);

  LogBuilder twice = LogBuilder::Boot(true);
  // This event's digest matches its data, so the repetition is the sole reason to refuse. Neither
  // the first nor the last value wins.
  twice.Variable(kGlobal, "SecureBoot", {0});
  const EventLogParse again = ParseEventLog(twice.bytes().data(), twice.bytes().size());
  ASSERT_EQ(again.error, EventLogError::kNone);
  EXPECT_EQ(ReadSecureBoot(again.log).error, SecureBootError::kRepeated);

  LogBuilder malformed;
  // One byte less than the 32 that the GUID and the two lengths need.
  malformed.Event(7, kEvEfiVariableDriverConfig, Bytes(31, 0));
  const EventLogParse bad = ParseEventLog(malformed.bytes().data(), malformed.bytes().size());
  ASSERT_EQ(bad.error, EventLogError::kNone);
  EXPECT_EQ(ReadSecureBoot(bad.log).error, SecureBootError::kMalformed);
}

// A cut exactly between two records cannot be told from a shorter log, so it must parse with the
// events before it. A cut inside a record must be refused, with the offset where that record
// starts.
TEST(EventLog, EveryTruncationIsRefusedOrEndsAtARecord) {
  const LogBuilder built = LogBuilder::Boot(true);
  const Bytes& log = built.bytes();
  const std::vector<std::size_t>& boundaries = built.boundaries();
  for (std::size_t size = 0; size < log.size(); ++size) {
    // A copy of exactly `size` bytes, so that the sanitizers see a read past it.
    const Bytes cut(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(size));
    const EventLogParse parse = ParseEventLog(cut.data(), cut.size());
    // Counts the records that start before `size`. With size == boundaries[k] it is k, the number
    // of complete events. With a size inside event k it is k + 1, so boundaries[whole - 1] is the
    // start of the broken one.
    std::size_t whole = 0;
    while (whole < boundaries.size() && boundaries[whole] < size) ++whole;
    const bool atRecord = size >= boundaries[0] && whole < boundaries.size() && boundaries[whole] == size;
    if (atRecord) {
      EXPECT_EQ(parse.error, EventLogError::kNone) << size;
      EXPECT_EQ(parse.log.events.size(), whole) << size;
    } else if (size < boundaries[0]) {
      // A cut in the header record must fail, but which error it gives is left open: it depends on
      // how far the header could be read.
      EXPECT_NE(parse.error, EventLogError::kNone) << size;
    } else {
      EXPECT_EQ(parse.error, EventLogError::kTruncated) << size;
      EXPECT_EQ(parse.errorOffset, boundaries[whole - 1]) << size;
    }
  }
}

TEST(EventLog, MalformedLogsAreRefusedWithTheirReason) {
  const LogBuilder good = LogBuilder::Boot(true);
  // The offsets from here follow Event(): digest count at 8, SHA-1 id at 12, SHA-256 id at 12 + 22
  // = 34, data size at 34 + 34 = 68.
  const std::size_t second = good.boundaries()[1];  // PCR 0's code event
  struct Case {
    const char* name;
    std::size_t at;
    Bytes bytes;
    EventLogError error;
  };
  // Each case overwrites a few bytes of a good log. The two large sizes are little-endian: 01 00
  // 10 00 is 1048577, one over 1 MiB, while ff ff 0f 00 is 1048575, which is within the limit and
  // so fails for lack of data instead.
  const std::vector<Case> cases = {
      {"header in another PCR", 0, {1}, EventLogError::kNotCryptoAgile},
      {"header of another type", 4, {4}, EventLogError::kNotCryptoAgile},
      {"header's SHA-1 digest not zero", 8, {1}, EventLogError::kNotCryptoAgile},
      {"another signature", 32, {'X'}, EventLogError::kNotCryptoAgile},
      {"spec version 1", 32 + 21, {1}, EventLogError::kNotCryptoAgile},
      {"no algorithms", 32 + 24, {0}, EventLogError::kBadAlgorithms},
      {"too many algorithms", 32 + 24, {9}, EventLogError::kBadAlgorithms},
      {"SHA-256 of 20 bytes", 32 + 28 + 6, {20}, EventLogError::kBadAlgorithms},
      {"SHA-256 listed twice", 32 + 28, {0x0b, 0, 32, 0}, EventLogError::kBadAlgorithms},
      {"vendor data past the header", 32 + 36, {1}, EventLogError::kNotCryptoAgile},
      {"PCR 24", second, {24}, EventLogError::kBadPcrIndex},
      {"one digest short", second + 8, {1}, EventLogError::kBadDigests},
      {"an algorithm not in the header", second + 12, {0x0c}, EventLogError::kBadDigests},
      {"an algorithm twice", second + 12 + 22, {0x04}, EventLogError::kBadDigests},
      {"event data of 1 MiB and a byte", second + 12 + 22 + 34, {1, 0, 0x10, 0}, EventLogError::kTooLarge},
      {"event data past the end", second + 12 + 22 + 34, {0xff, 0xff, 0x0f, 0}, EventLogError::kTruncated},
      {"header data of 1 MiB and a byte", 28, {1, 0, 0x10, 0}, EventLogError::kTooLarge},
  };
  for (const Case& c : cases) {
    Bytes log = good.bytes();
    // Keeps the memcpy inside the log if a case's offset or the built layout changes.
    ASSERT_LE(c.at + c.bytes.size(), log.size()) << c.name;
    std::memcpy(log.data() + c.at, c.bytes.data(), c.bytes.size());
    const EventLogParse parse = ParseEventLog(log.data(), log.size());
    EXPECT_EQ(parse.error, c.error) << c.name << ": " << EventLogErrorName(parse.error);
  }

  // A StartupLocality event after PCR 0 was extended, or a second one.
  for (int late = 0; late < 2; ++late) {
    // Boot() already holds a StartupLocality event and extends of PCR 0, so the one appended here
    // is both late and a repeat. The first pass repeats locality 3 to show that even an equal
    // value is refused.
    LogBuilder log = LogBuilder::Boot(true);
    Bytes locality = Text(std::string("StartupLocality") + '\0');
    locality.push_back(late ? 4 : 3);
    log.Event(0, kEvNoAction, locality);
    EXPECT_EQ(ParseEventLog(log.bytes().data(), log.bytes().size()).error, EventLogError::kBadStartupLocality);
  }
  // A log over its size limit is refused before it is read.
  const Bytes huge(kEventLogMaxBytes + 1, 0);
  EXPECT_EQ(ParseEventLog(huge.data(), huge.size()).error, EventLogError::kTooLarge);
}

}  // namespace
}  // namespace machprint::anchor
