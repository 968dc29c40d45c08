#include "explain/compare.h"

#include <algorithm>

namespace machprint {
namespace {

bool IsMulti(ComponentKind kind) {
  return kind == ComponentKind::Disk || kind == ComponentKind::DiskSize || kind == ComponentKind::Adapter;
}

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
    std::vector<const Component*> old;
    std::vector<const Component*> now;
    for (const Component& component : before) {
      if (component.kind == kind && component.present) old.push_back(&component);
    }
    for (const Component& component : after) {
      if (component.kind == kind && component.present) now.push_back(&component);
    }
    if (!IsMulti(kind)) {
      if (old.empty() && !now.empty()) {
        changes.push_back({ComponentChange::Type::Added, now[0]->Name()});
      } else if (!old.empty() && now.empty()) {
        changes.push_back({ComponentChange::Type::Removed, old[0]->Name()});
      } else if (!old.empty() && old[0]->digest != now[0]->digest) {
        changes.push_back({ComponentChange::Type::Changed, now[0]->Name()});
      }
      continue;
    }
    // Equal digests match whatever their position.
    for (auto it = old.begin(); it != old.end();) {
      auto match = std::find_if(now.begin(), now.end(),
                                [&](const Component* candidate) { return candidate->digest == (*it)->digest; });
      if (match != now.end()) {
        now.erase(match);
        it = old.erase(it);
      } else {
        ++it;
      }
    }
    // What is left is paired by position (a replaced part), then added or removed.
    const std::size_t paired = std::min(old.size(), now.size());
    for (std::size_t i = 0; i < paired; ++i) changes.push_back({ComponentChange::Type::Changed, now[i]->Name()});
    for (std::size_t i = paired; i < now.size(); ++i) changes.push_back({ComponentChange::Type::Added, now[i]->Name()});
    for (std::size_t i = paired; i < old.size(); ++i) {
      changes.push_back({ComponentChange::Type::Removed, old[i]->Name()});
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
