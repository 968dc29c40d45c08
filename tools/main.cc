// machprint: prints this machine's identifier, unmasks status pairs and shows
// the record the identifier is computed from. Exit codes are listed in --help
// and defined in cli_format.h.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>

#include <CLI/CLI.hpp>

#include "base/secure_wipe.h"
#include "export/hardware_id.h"
#include "explain/components.h"
#include "record/machine_record.h"
#include "machprint/machprint_config.h"
#include "tools/cli_format.h"
#include "tools/explain_command.h"
#include "tools/host_platform.h"
#include "tools/snapshot_file.h"

namespace machprint::tool {
namespace {

constexpr const char* kExitCodesHelp =
    "Exit codes:\n"
    "  0   success\n"
    "  1   the identifier could not be computed, the output could not be written, or\n"
    "      explain --save could not save the snapshot (the previous file is then\n"
    "      left as it was)\n"
    "  2   unmask: the status pair does not belong to the identifier (byte 0 does not\n"
    "      unmask to 1), or it comes from a build with other mask positions, or the\n"
    "      identifier is all zeros (the value a failed call returns);\n"
    "      explain: the snapshot file cannot be read, is damaged, or was made by a\n"
    "      build with another digest key\n"
    "  3   explain --against: the identifier changed since the snapshot (the output\n"
    "      says which components changed; 0 when it is unchanged)\n"
    "  64  usage error: unknown option or command, missing or empty argument, or an\n"
    "      identifier / status pair that is not exactly 32 / 4 hex digits\n";

// Keeps a copy of the record the identifier was computed from, and wipes it
// when the command is done with it.
class RecordCapture final : public RecordObserver {
 public:
  RecordCapture() noexcept { SecureWipe(&record_, sizeof record_); }
  ~RecordCapture() override { SecureWipe(&record_, sizeof record_); }
  RecordCapture(const RecordCapture&) = delete;
  RecordCapture& operator=(const RecordCapture&) = delete;

  void OnRecord(const MachineRecord& record, std::size_t digestedLength) override {
    std::memcpy(record_.bytes, record.bytes, kRecordSize);
    digestedLength_ = digestedLength;
    seen_ = true;
  }

  const MachineRecord& record() const noexcept { return record_; }
  std::size_t digestedLength() const noexcept { return digestedLength_; }
  bool seen() const noexcept { return seen_; }

 private:
  MachineRecord record_;
  std::size_t digestedLength_ = 0;
  bool seen_ = false;
};

struct Identifier {
  std::uint8_t status[kStatusSize] = {};
  std::uint8_t id[kIdSize] = {};
};

void Fail(const std::string& message) { std::fprintf(stderr, "machprint: %s\n", message.c_str()); }

// Runs one collection on the host platform. Prints the error and returns
// false when there is no identifier.
bool Compute(const std::string& root, Identifier& out, RecordObserver* observer) {
  std::string error;
  auto platform = MakeHostPlatform(root, error);
  if (!platform) {
    Fail("the identifier could not be computed: " + error);
    return false;
  }
  if (!ComputeHardwareId(*platform, out.status, out.id, observer)) {
    Fail("the identifier could not be computed (the firmware and disk inventory could not be read, "
         "or the computation failed)");
    return false;
  }
  return true;
}

int Flush() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    Fail("writing the output failed");
    return kExitNoIdentifier;
  }
  return kExitOk;
}

// The exit code of --help or --version: theirs, unless the text could not
// be written.
int PrintedOrFailed(int code) {
  std::cout.flush();
  if (!std::cout) {
    Fail("writing the output failed");
    return kExitNoIdentifier;
  }
  return code == kExitOk ? Flush() : code;
}

int PrintIdentifier(const std::string& root, bool json) {
  Identifier result;
  if (!Compute(root, result, nullptr)) return kExitNoIdentifier;
  if (json) {
    const auto plain = UnmaskStatusPair(result.id, result.status, BuildMaskPositions());
    std::printf("%s\n", RenderJson(result.id, result.status, plain.value()[1]).c_str());
  } else {
    std::printf("%s\n", ToHex(result.id).c_str());
  }
  return Flush();
}

int Inspect(const std::string& root, bool raw) {
  Identifier result;
  RecordCapture capture;
  if (!Compute(root, result, &capture)) return kExitNoIdentifier;
  if (!capture.seen()) {
    Fail("the library did not report the record");
    return kExitNoIdentifier;
  }
  if (raw) {
    SetStdoutBinary();
    if (std::fwrite(capture.record().bytes, 1, kRecordSize, stdout) != kRecordSize) {
      Fail("writing the output failed");
      return kExitNoIdentifier;
    }
    return Flush();
  }
  std::printf("identifier  %s\nstatus pair %s (masked)\n", ToHex(result.id).c_str(),
              ToHex(result.status).c_str());
  std::string text = DescribeRecord(capture.record(), capture.digestedLength());
  std::fwrite(text.data(), 1, text.size(), stdout);
  SecureWipe(text.data(), text.size());
  return Flush();
}

int Explain(const std::string& root, bool json, const std::string& saveTo, const std::string& against) {
  const Digest16 fingerprint = KeyFingerprint();
  // A bad snapshot is reported before the machine is read.
  Snapshot before;
  if (!against.empty()) {
    std::string text, error;
    if (!ReadSnapshotFile(against, text, error) || !ParseSnapshot(text, fingerprint, before, error)) {
      Fail(against + ": " + error);
      return kExitMismatch;
    }
  }

  Identifier result;
  RecordCapture capture;
  if (!Compute(root, result, &capture)) return kExitNoIdentifier;
  if (!capture.seen()) {
    Fail("the library did not report the record");
    return kExitNoIdentifier;
  }
  Snapshot now;
  now.keyFingerprint = fingerprint;
  std::memcpy(now.identifier.data(), result.id, kIdSize);
  RecordComponents parts = ExplainRecord(capture.record(), capture.digestedLength(), HostSourceTraits());
  now.components = std::move(parts.components);
  now.warnings = std::move(parts.warnings);

  if (!saveTo.empty()) {
    std::string error;
    if (!SaveSnapshotFile(saveTo, RenderSnapshotJson(now) + "\n", error)) {
      Fail(saveTo + ": " + error);
      return kExitNoIdentifier;
    }
  }

  std::string text;
  if (!against.empty()) {
    const std::vector<ComponentChange> changes = CompareComponents(before.components, now.components);
    text = json ? RenderChangesJson(before, now, changes) + "\n" : RenderChanges(before, now, changes);
  } else {
    text = json ? RenderSnapshotJson(now) + "\n" : RenderExplainTable(now);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Scripts tell "changed" from the exit code, so a failed write wins over it.
  const int written = Flush();
  if (written != kExitOk) return written;
  return !against.empty() && before.identifier != now.identifier ? kExitChanged : kExitOk;
}

int Unmask(const std::string& idText, const std::string& statusText) {
  std::uint8_t id[kIdSize];
  std::uint8_t status[kStatusSize];
  if (HexError e = ParseHexBytes(idText, id); e != HexError::kNone) {
    Fail(DescribeHexError(e, "the identifier", kIdSize));
    return kExitUsage;
  }
  if (HexError e = ParseHexBytes(statusText, status); e != HexError::kNone) {
    Fail(DescribeHexError(e, "the status pair", kStatusSize));
    return kExitUsage;
  }
  if (std::all_of(std::begin(id), std::end(id), [](std::uint8_t b) { return b == 0; })) {
    Fail("the identifier is all zeros: that is the value a failed call returns, not an identifier, and its "
         "status pair is not masked");
    return kExitMismatch;
  }
  const auto plain = UnmaskStatusPair(id, status, BuildMaskPositions()).value();
  if (plain[0] != 1) {
    char detail[120];
    std::snprintf(detail, sizeof detail,
                  "the status pair does not belong to this identifier (byte 0 unmasks to 0x%02x, not 0x01)",
                  plain[0]);
    Fail(std::string(detail) + ", or it was made by a build with other mask positions");
    return kExitMismatch;
  }
  std::printf("%u\n", plain[1]);
  return Flush();
}

int Run(int argc, char** argv) {
  CLI::App app{"Prints this machine's identifier: 32 lowercase hex digits and a newline."};
  app.name("machprint");
  app.set_version_flag("--version",
                       std::string("machprint ") + MACHPRINT_VERSION_STRING + " (identifier format " +
                           std::to_string(MACHPRINT_IDENTIFIER_FORMAT) + ")",
                       "Print the library version and the identifier format, and exit");
  app.footer(kExitCodesHelp);
  app.fallthrough();  // --root may follow a command name

  bool json = false;
  app.add_flag("--json", json,
               "Print {\"id\", \"status\" (the masked pair, 4 hex digits), \"indicator\", "
               "\"virtual_machine\"} instead of the bare identifier");
  std::string root = "/";
  if (HostPlatformTakesRoot()) {
    app.add_option("--root", root, "Read the machine's facts below DIR instead of / (for fixture trees); nothing outside DIR "
                   "is read, links included")
        ->type_name("DIR")
        ->check(
            [](const std::string& dir) -> std::string {
              std::error_code ignored;
              return std::filesystem::is_directory(dir, ignored) ? "" : "not a directory: " + dir;
            },
            "", "directory")
        ->capture_default_str();
  }

  CLI::App* unmask = app.add_subcommand(
      "unmask", "Print the virtual-machine indicator byte (decimal) that a masked status pair carries");
  std::string idText;
  std::string statusText;
  unmask->add_option("ID", idText, "The identifier: 32 hex digits")->required();
  unmask->add_option("STATUS", statusText, "The masked status pair: 4 hex digits")->required();

  CLI::App* inspect = app.add_subcommand(
      "inspect", "Show the record this machine's identifier is computed from, field by field");
  bool raw = false;
  inspect->add_flag("--raw", raw, "Write exactly the 8576 record bytes to stdout instead (binary)");

  CLI::App* explain = app.add_subcommand(
      "explain",
      "Show the record's components with keyed digests and warnings, without revealing the facts; "
      "save them, or tell which components changed since a saved snapshot");
  std::string saveTo;
  std::string against;
  const auto notEmpty = [](const std::string& file) -> std::string {
    return file.empty() ? "FILE is empty" : "";
  };
  explain
      ->add_option("--save", saveTo,
                   "Also save the components as a snapshot to FILE (JSON). FILE is replaced whole or not at "
                   "all; a symbolic link at FILE is replaced, not followed")
      ->type_name("FILE")
      ->check(notEmpty, "", "FILE");
  explain->add_option("--against", against,
                      "Compare with the snapshot in FILE: which components were added, removed or changed, "
                      "and whether the identifier changed")
      ->type_name("FILE")
      ->check(notEmpty, "", "FILE");

  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return PrintedOrFailed(app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    return PrintedOrFailed(app.exit(e));
  } catch (const CLI::ParseError& e) {
    Fail(std::string(e.what()) + " (see machprint --help)");
    return kExitUsage;
  }

  if (json && (unmask->parsed() || inspect->parsed())) {
    Fail("--json applies to the identifier and to explain only (see machprint --help)");
    return kExitUsage;
  }
  if (unmask->parsed()) return Unmask(idText, statusText);
  if (explain->parsed()) return Explain(root, json, saveTo, against);
  if (inspect->parsed()) return Inspect(root, raw);
  return PrintIdentifier(root, json);
}

}  // namespace
}  // namespace machprint::tool

int main(int argc, char** argv) {
  try {
    return machprint::tool::Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "machprint: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "machprint: unexpected error\n");
  }
  return machprint::tool::kExitNoIdentifier;
}
