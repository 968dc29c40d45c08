/*
 * Lets code that reads through FileSystem run against a tree built by a test, without touching the
 * disk. The Add methods sort entries into one container per kind and record each parent path as a
 * directory; the const methods answer from those containers. Paths are plain keys that are not
 * normalized, written without a leading slash, while the target given to AddLink is absolute.
 * Adding the same file or link again replaces its content or target, so a tree can change between
 * reads.
 */
#ifndef MACHPRINT_TESTS_LINUX_MEMORY_FILE_SYSTEM_H_
#define MACHPRINT_TESTS_LINUX_MEMORY_FILE_SYSTEM_H_

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "collectors/linux/file_system.h"

namespace machprint::testing {

// An in-memory tree for cases no fixture needs to carry: files by path,
// directories implied by them, links with their resolved target.
class MemoryFileSystem final : public FileSystem {
 public:
  void AddFile(const std::string& path, std::string content) {
    files_[path] = std::move(content);
    AddParents(path);
  }
  // Exists and ListDir know such an entry, but ReadFile gives nullopt for it, just as for a
  // missing file.
  void AddUnreadable(const std::string& path) {
    unreadable_.insert(path);
    AddParents(path);
  }
  void AddDirectory(const std::string& path) {
    dirs_.insert(path);
    AddParents(path);
  }
  // A link whose target resolves to `realPath` (absolute, within the tree).
  void AddLink(const std::string& path, std::string realPath) {
    links_[path] = std::move(realPath);
    AddParents(path);
  }

  std::optional<std::string> ReadFile(const std::string& path) const override {
    // Failed lookups count too, so a test can bound the attempts; mutable because ReadFile is
    // const.
    ++reads_;
    const auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> ListDir(const std::string& path) const override {
    // The set merges entries below the same child and sorts the names: "d/a/x" and "d/a/y" list
    // "a" once.
    std::set<std::string> names;
    // The slash keeps siblings apart: "sys/block" must not match "sys/blocks/x".
    const std::string prefix = path + "/";
    auto collect = [&](const std::string& entry) {
      if (entry.compare(0, prefix.size(), prefix) != 0) return;
      const std::string rest = entry.substr(prefix.size());
      names.insert(rest.substr(0, rest.find('/')));
    };
    for (const auto& [name, content] : files_) collect(name);
    for (const auto& name : unreadable_) collect(name);
    for (const auto& name : dirs_) collect(name);
    for (const auto& [name, target] : links_) collect(name);
    return {names.begin(), names.end()};
  }
  bool IsDirectory(const std::string& path) const override { return dirs_.count(path) != 0; }
  bool Exists(const std::string& path) const override {
    return files_.count(path) || unreadable_.count(path) || dirs_.count(path) || links_.count(path) ||
           linkTexts_.count(path);
  }
  std::optional<std::string> RealPath(const std::string& path) const override {
    for (const auto& [name, target] : links_) {
      // Matches the link's own path; a path below a link is not resolved through it.
      if (path == name) return target;
    }
    if (Exists(path)) return "/" + path;
    return std::nullopt;
  }

  // A link as it is written, such as procfs's "pid:[4026531836]".
  void AddLinkText(const std::string& path, std::string target) {
    linkTexts_[path] = std::move(target);
    AddParents(path);
  }
  std::optional<std::string> ReadLink(const std::string& path) const override {
    const auto it = linkTexts_.find(path);
    if (it == linkTexts_.end()) return std::nullopt;
    return it->second;
  }

  int reads() const { return reads_; }

 private:
  void AddParents(std::string path) {
    // "a/b/c" adds "a/b", then "a"; a path without a slash adds nothing.
    for (std::size_t slash = path.rfind('/'); slash != std::string::npos; slash = path.rfind('/')) {
      path.resize(slash);
      dirs_.insert(path);
    }
  }

  std::map<std::string, std::string> files_;
  std::set<std::string> unreadable_;
  std::map<std::string, std::string> linkTexts_;
  std::set<std::string> dirs_;
  std::map<std::string, std::string> links_;
  mutable int reads_ = 0;
};

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_LINUX_MEMORY_FILE_SYSTEM_H_
