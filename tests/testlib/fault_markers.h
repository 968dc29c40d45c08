// The fault markers of fixture trees: a decorator of the Linux sources'
// file system seam that makes a chosen system call on a chosen name fail
// with a chosen errno, since fixtures cannot rely on file modes (which do
// not stop root) or on a system call failing on cue. The library and the
// shipped tool read a marker as any other file; the tests, and the test
// build of the tool (machprint_fault_tool), read the trees through this.
//
// A file "<name>.errno" beside "<name>" holding "<call> <ERRNO>" ("read EIO",
// "list EMFILE"; a bare "<ERRNO>" is an open) makes that call on "<name>"
// fail with that errno, settled as the system's own would be (SettleErrno:
// absent, refused and kept, or a failure of the moment that throws). A file
// "<name>.eacces" is short for "open EACCES". The calls:
//   stat      every question that looks the name up (all but ReadLink)
//   readlink  ReadLink, and the questions that follow the name when it is
//             a link
//   open      ReadFile, when the name resolves
//   read      ReadFile, when the name is a regular file it would read
//   list      ListDir, when the name is a directory
// A marker stands beside the name as it is asked for, not beside a link's
// target. Markers mean nothing on the live system ("/"), and a malformed one
// injects nothing.
#ifndef MACHPRINT_TESTS_TESTLIB_FAULT_MARKERS_H_
#define MACHPRINT_TESTS_TESTLIB_FAULT_MARKERS_H_

#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/linux/file_system.h"
#include "collectors/source_failure.h"

namespace machprint::testing {

inline constexpr char kAccessDeniedMarker[] = ".eacces";
inline constexpr char kFaultMarker[] = ".errno";

class FaultMarkedFileSystem final : public FileSystem {
 public:
  // Reads `tree` (which must outlive this) through its markers.
  explicit FaultMarkedFileSystem(const RootedFileSystem& tree) : tree_(tree), markers_(tree.root()) {}
  // Owns the tree under `root`.
  explicit FaultMarkedFileSystem(std::string root, std::size_t maxTreeSteps = kMaxTreeSteps)
      : owned_(std::make_unique<RootedFileSystem>(std::move(root), maxTreeSteps)),
        tree_(*owned_),
        markers_(tree_.root()) {}
  FaultMarkedFileSystem(const FaultMarkedFileSystem&) = delete;
  FaultMarkedFileSystem& operator=(const FaultMarkedFileSystem&) = delete;

  // The decorator LinuxPlatform takes (its FileSystemDecorator).
  static std::unique_ptr<FileSystem> Decorate(const RootedFileSystem& tree) {
    return std::make_unique<FaultMarkedFileSystem>(tree);
  }

  std::optional<std::string> ReadFile(const std::string& path) const override {
    const Fault fault = MarkerOf(path);
    if (Followed(fault, path)) return std::nullopt;
    if (fault.Hits(SystemOperation::Open) && Resolves(path)) return Inject(fault, path);
    auto content = tree_.ReadFile(path);
    if (content && fault.Hits(SystemOperation::Read)) return Inject(fault, path);
    return content;
  }
  std::vector<std::string> ListDir(const std::string& path) const override {
    const Fault fault = MarkerOf(path);
    if (Followed(fault, path)) return {};
    if (fault.Hits(SystemOperation::List) && Quietly([&] { return markers_.IsDirectory(path); })) {
      Inject(fault, path);
      return {};
    }
    return tree_.ListDir(path);
  }
  bool IsDirectory(const std::string& path) const override {
    return !Followed(MarkerOf(path), path) && tree_.IsDirectory(path);
  }
  bool Exists(const std::string& path) const override {
    const Fault fault = MarkerOf(path);
    if (fault.Hits(SystemOperation::Stat)) {
      Inject(fault, path);
      return false;
    }
    return tree_.Exists(path);
  }
  std::optional<std::string> RealPath(const std::string& path) const override {
    if (Followed(MarkerOf(path), path)) return std::nullopt;
    return tree_.RealPath(path);
  }
  std::optional<std::string> ReadLink(const std::string& path) const override {
    const Fault fault = MarkerOf(path);
    if (fault.Hits(SystemOperation::ReadLink)) return Inject(fault, path);
    return tree_.ReadLink(path);
  }
  std::vector<std::string> Refused() const override { return tree_.Refused(); }

  const RootedFileSystem& tree() const noexcept { return tree_; }

 private:
  struct Fault {
    SystemOperation operation = SystemOperation::Open;
    int error = 0;
    bool Hits(SystemOperation call) const noexcept { return error != 0 && operation == call; }
  };

  // Settles the injected errno as the tree settles its own; nothing.
  std::nullopt_t Inject(const Fault& fault, const std::string& path) const {
    tree_.SettleFailedCall(fault.operation, fault.error, path);
    return std::nullopt;
  }

  // The faults of a call that follows the name: its lookup, and reading it
  // when it is a link. True when one was injected.
  bool Followed(const Fault& fault, const std::string& path) const {
    if (fault.Hits(SystemOperation::Stat) ||
        (fault.Hits(SystemOperation::ReadLink) && Quietly([&] { return markers_.ReadLink(path).has_value(); }))) {
      Inject(fault, path);
      return true;
    }
    return false;
  }

  bool Resolves(const std::string& path) const {
    return Quietly([&] { return markers_.RealPath(path).has_value(); });
  }

  // A question about the tree asked for the markers' sake: its own failures
  // are not the call's (the call meets them itself, if at all).
  template <typename Question>
  static bool Quietly(Question question) {
    try {
      return question();
    } catch (const SourceFailure&) {
      return false;
    }
  }

  Fault MarkerOf(const std::string& path) const {
    Fault fault;
    if (tree_.IsLiveSystem()) return fault;
    if (Quietly([&] { return markers_.Exists(path + kAccessDeniedMarker); })) {
      fault.error = EACCES;
      return fault;
    }
    std::optional<std::string> text;
    Quietly([&] {
      text = markers_.ReadFile(path + kFaultMarker);
      return true;
    });
    if (!text) return fault;
    std::string_view content(*text);
    while (!content.empty() && (content.back() == '\n' || content.back() == ' ')) content.remove_suffix(1);
    const std::size_t space = content.find(' ');
    const auto operation =
        space == std::string_view::npos ? SystemOperation::Open : OperationNamed(content.substr(0, space));
    const auto error =
        ErrnoFromName(std::string(space == std::string_view::npos ? content : content.substr(space + 1)));
    if (!operation || !error) return fault;
    fault.operation = *operation;
    fault.error = *error;
    return fault;
  }

  static std::optional<SystemOperation> OperationNamed(std::string_view name) noexcept {
    if (name == "open") return SystemOperation::Open;
    if (name == "stat") return SystemOperation::Stat;
    if (name == "read") return SystemOperation::Read;
    if (name == "readlink") return SystemOperation::ReadLink;
    if (name == "list") return SystemOperation::List;
    return std::nullopt;
  }

  std::unique_ptr<RootedFileSystem> owned_;
  const RootedFileSystem& tree_;
  // The markers are read apart from the tree: their reading adds no refusal
  // and spends nothing of the tree's step budget.
  RootedFileSystem markers_;
};

}  // namespace machprint::testing

#endif  // MACHPRINT_TESTS_TESTLIB_FAULT_MARKERS_H_
