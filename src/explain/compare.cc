/*
 * Turns two component lists into a list of differences, one kind at a time. The kinds found in
 * either list are gathered and sorted, the present entries of a kind are picked from both lists,
 * and their digests decide the outcome: single kinds by their first entry, the others by a digest
 * lookup and then by pairing what is left. The working lists hold pointers into the caller's
 * vectors, which must stay unchanged during the call.
 */
#include "explain/compare.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>

namespace machprint {
namespace {

// Kinds whose entries are matched as a group; for the others only the first present entry of each
// list is looked at.
bool IsMulti(ComponentKind kind) {
  return kind == ComponentKind::Disk || kind == ComponentKind::DiskSize || kind == ComponentKind::Adapter;
}

// Digests are keyed tags, evenly spread: their first bytes serve as a hash.
struct DigestHash {
  std::size_t operator()(const Digest16& digest) const noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(digest[i]) << (8 * i);
    // Folding the upper half into the lower keeps all eight bytes in play where size_t has 32
    // bits.
    return static_cast<std::size_t>(value ^ (value >> 32));
  }
};

}  // namespace

std::vector<ComponentChange> CompareComponents(const std::vector<Component>& before,
                                               const std::vector<Component>& after) {
  std::vector<ComponentChange> changes;
  std::vector<ComponentKind> kinds;
  for (const auto* list : {&before, &after}) {
    for (const Component& component : *list) {
      if (std::find(kinds.begin(), kinds.end(), component.kind) == kinds.end()) kinds.push_back(component.kind);
    }
  }
  std::sort(kinds.begin(), kinds.end());

  for (ComponentKind kind : kinds) {
    // An entry counts as listed here even with present false, so a recorded absence against a
    // present entry still comes out as added.
    if (!InIdentifier(kind)) {
      const auto listed = [kind](const Component& component) { return component.kind == kind; };
      if (std::none_of(before.begin(), before.end(), listed) || std::none_of(after.begin(), after.end(), listed)) {
        continue;
      }
    }
    std::vector<const Component*> old;
    std::vector<const Component*> now;
    for (const Component& component : before) {
      if (component.kind == kind && component.present) old.push_back(&component);
    }
    for (const Component& component : after) {
      if (component.kind == kind && component.present) now.push_back(&component);
    }
    if (!IsMulti(kind)) {
      // The last branch may read now[0], because an empty now beside a non-empty old was taken by
      // the branch before it. Both empty means no change.
      if (old.empty() && !now.empty()) {
        changes.push_back({ComponentChange::Type::Added, now[0]->Name(), kind});
      } else if (!old.empty() && now.empty()) {
        changes.push_back({ComponentChange::Type::Removed, old[0]->Name(), kind});
      } else if (!old.empty() && old[0]->digest != now[0]->digest) {
        changes.push_back({ComponentChange::Type::Changed, now[0]->Name(), kind});
      }
      continue;
    }
    // Equal digests match whatever their position: each old component takes
    // the first unmatched new one with its digest (a queue per digest keeps
    // this linear in the number of components).
    std::unordered_map<Digest16, std::deque<std::size_t>, DigestHash> unmatched;
    // Positions go in ascending, so three old entries with one digest against two new ones leave
    // the third old one over.
    for (std::size_t i = 0; i < now.size(); ++i) unmatched[now[i]->digest].push_back(i);
    std::vector<bool> taken(now.size(), false);
    std::vector<const Component*> oldLeft;
    for (const Component* component : old) {
      const auto match = unmatched.find(component->digest);
      if (match != unmatched.end() && !match->second.empty()) {
        taken[match->second.front()] = true;
        match->second.pop_front();
      } else {
        oldLeft.push_back(component);
      }
    }
    std::vector<const Component*> nowLeft;
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (!taken[i]) nowLeft.push_back(now[i]);
    }
    // With old A, B, C and new C, D, only C matches; D is then reported as changed (paired with A)
    // and B as removed.
    old = std::move(oldLeft);
    now = std::move(nowLeft);
    // What is left is paired by position (a replaced part), then added or removed.
    const std::size_t paired = std::min(old.size(), now.size());
    for (std::size_t i = 0; i < paired; ++i) changes.push_back({ComponentChange::Type::Changed, now[i]->Name(), kind});
    for (std::size_t i = paired; i < now.size(); ++i)
      changes.push_back({ComponentChange::Type::Added, now[i]->Name(), kind});
    for (std::size_t i = paired; i < old.size(); ++i) {
      changes.push_back({ComponentChange::Type::Removed, old[i]->Name(), kind});
    }
  }
  return changes;
}

const char* ChangeTypeName(ComponentChange::Type type) {
  switch (type) {
    case ComponentChange::Type::Added: return "added";
    case ComponentChange::Type::Removed: return "removed";
    case ComponentChange::Type::Changed: return "changed";
  }
  return "changed";
}

}  // namespace machprint
