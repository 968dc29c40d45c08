#ifndef MACHPRINT_COLLECTORS_SOURCE_FAILURE_H_
#define MACHPRINT_COLLECTORS_SOURCE_FAILURE_H_

#include <stdexcept>
#include <string>

namespace machprint {

// A failure of the moment while a source looks at the system: no file
// descriptors or memory left, a call interrupted too often. It is not a fact
// the machine lacks, so it must not be taken for one (an absent fact gives
// another identifier): it ends the call as a failure. The text names the
// reason and what was being read ("too many open files (EMFILE) listing
// sys/class/net"); it never leaves GetHwid.
class SourceFailure : public std::runtime_error {
 public:
  explicit SourceFailure(const std::string& reason) : std::runtime_error(reason) {}
};

}  // namespace machprint

#endif  // MACHPRINT_COLLECTORS_SOURCE_FAILURE_H_
