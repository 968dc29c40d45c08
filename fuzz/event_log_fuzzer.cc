// The firmware's event log as the anchor reads it: any bytes through the
// parser, and a log it accepts through the replay and the Secure Boot
// reading. No crash, leak or sanitizer report, and the invariants below.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "anchor/event_log.h"

namespace {

using namespace machprint::anchor;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "event_log_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const EventLogParse parse = ParseEventLog(data, size);
  if (parse.error != EventLogError::kNone) {
    if (parse.errorOffset >= size && size != 0) Fail("an error past the end of the log");
    return 0;
  }
  const EventLog& log = parse.log;
  if (log.algorithms.empty() || log.algorithms.size() > kEventLogMaxAlgorithms) Fail("algorithm count");
  if (log.events.size() > kEventLogMaxEvents) Fail("event count over its limit");
  std::size_t previous = 0;
  for (const LogEvent& event : log.events) {
    if (event.offset <= previous || event.offset >= size) Fail("events out of order or past the end");
    previous = event.offset;
    if (event.pcr >= kPcrCount) Fail("a PCR index over 23");
    if (event.digests.size() != log.algorithms.size()) Fail("an event without every bank's digest");
    if (event.data.size() > kEventDataMaxBytes) Fail("event data over its limit");
  }
  for (const PcrBank& bank : ReplayEventLog(log)) {
    for (const auto& value : bank.values) {
      if (value.size() != BankDigest(bank.algorithm, nullptr, 0).size()) Fail("a PCR value of another size");
    }
  }
  const SecureBootState state = ReadSecureBoot(log);
  if (state.enabled && !state.measured) Fail("enabled without the variable");
  return 0;
}
