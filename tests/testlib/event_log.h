#ifndef MACHPRINT_TESTS_TESTLIB_EVENT_LOG_H_
#define MACHPRINT_TESTS_TESTLIB_EVENT_LOG_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace machprint::testing {

// The ordered record of everything a fake source was asked to do: one line per
// operation ("ExecQuery WQL: Select * from Win32_BIOS", "Get bios#0.Name",
// "Release connection", ...), plus the bookkeeping of COM-like objects so a
// test can assert that each one was released exactly once.
class EventLog {
 public:
  void Add(std::string event) { events_.push_back(std::move(event)); }
  const std::vector<std::string>& events() const { return events_; }

  // The events that start with `prefix`, in order.
  std::vector<std::string> Matching(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& e : events_) {
      if (std::string_view(e).substr(0, prefix.size()) == prefix) out.push_back(e);
    }
    return out;
  }
  std::size_t Count(std::string_view prefix) const { return Matching(prefix).size(); }
  bool Contains(std::string_view event) const {
    for (const std::string& e : events_) {
      if (e == event) return true;
    }
    return false;
  }

  // Object lifetime bookkeeping. Made() registers an object by its label
  // (labels are unique per source); Released() is called by its destructor
  // and also appends "Release <label>" to the events.
  void Made(const std::string& label) {
    made_.push_back(label);
    releases_[label];  // starts at zero
  }
  void Released(const std::string& label) {
    ++releases_[label];
    Add("Release " + label);
  }
  const std::vector<std::string>& made() const { return made_; }
  int ReleaseCount(const std::string& label) const {
    const auto it = releases_.find(label);
    return it == releases_.end() ? 0 : it->second;
  }
  // Labels of objects that were released zero times or more than once (or
  // released without having been made); empty when all is well.
  std::vector<std::string> NotReleasedExactlyOnce() const {
    std::vector<std::string> out;
    for (const auto& [label, count] : releases_) {
      if (count != 1) out.push_back(label + " x" + std::to_string(count));
    }
    return out;
  }

  // The whole log, one event per line, for failure messages.
  std::string Dump() const {
    std::string out;
    for (const std::string& e : events_) out += e + "\n";
    return out;
  }

 private:
  std::vector<std::string> events_;
  std::vector<std::string> made_;
  std::map<std::string, int> releases_;
};

// Numbers the calls of a recording fake that can fail on the system, and
// says which one fails: the call numbered `failAt` (0: none) answers with
// its failure instead of the fake's data. A test runs a protocol once to
// learn its calls, then once per call with that call failing.
class CallFaults {
 public:
  explicit CallFaults(long failAt = 0) : failAt_(failAt) {}
  // Counts one call; true when it is the one to fail.
  bool Fails(std::string call) {
    calls_.push_back(std::move(call));
    return static_cast<long>(calls_.size()) == failAt_;
  }
  const std::vector<std::string>& calls() const { return calls_; }

 private:
  long failAt_;
  std::vector<std::string> calls_;
};

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_EVENT_LOG_H_
