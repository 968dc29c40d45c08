#ifndef MACHPRINT_EXPLAIN_COMPARE_H_
#define MACHPRINT_EXPLAIN_COMPARE_H_

#include <string>
#include <vector>

#include "explain/components.h"

namespace machprint {

struct ComponentChange {
  enum class Type { Added, Removed, Changed };
  Type type;
  std::string name;  // the component's name in the newer list (older for Removed)
  ComponentKind kind{};
};

// What differs between two component lists. Single components are compared by
// kind; disks, disk sizes and adapters are matched by digest first (so a
// reordering is no change), then position by position for the rest (a
// replaced part is "changed"), and what is left over is added or removed.
// A kind outside the identifier (the TPM endorsement key) is compared only
// when both lists hold an entry of it: a snapshot made before it was
// recorded has none, which says nothing about the machine.
std::vector<ComponentChange> CompareComponents(const std::vector<Component>& before,
                                               const std::vector<Component>& after);

const char* ChangeTypeName(ComponentChange::Type type);

}  // namespace machprint

#endif  // MACHPRINT_EXPLAIN_COMPARE_H_
