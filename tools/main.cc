// machprint: prints this machine's identifier, unmasks status pairs and shows
// the record the identifier is computed from. This file holds the options
// and the dispatch; each command lives in its own *_command.cc. Exit codes
// are listed in --help and defined in cli_format.h.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "machprint/machprint_config.h"
#include "tools/cli_format.h"
#include "tools/command_support.h"
#include "tools/commands.h"
#include "tools/host_platform.h"

namespace machprint::tool {
namespace {

// The anchor's lines, where the tool has the anchor command.
#ifdef MACHPRINT_TOOL_ANCHOR
#define MACHPRINT_TOOL_ANCHOR_EXIT_1 "; anchor: no anchor (the status says why)"
#define MACHPRINT_TOOL_ANCHOR_EXIT_2                                        \
  "anchor activate: the challenge was not made for this TPM, or is not a\n" \
  "      challenge file;\n      "
#define MACHPRINT_TOOL_ANCHOR_EXIT_64 \
  ", or a --tpm that names\n      neither a TPM character device nor tcp:HOST:PORT (nothing is written to it)"
#else
#define MACHPRINT_TOOL_ANCHOR_EXIT_1 ""
#define MACHPRINT_TOOL_ANCHOR_EXIT_2 ""
#define MACHPRINT_TOOL_ANCHOR_EXIT_64 ""
#endif

constexpr const char* kExitCodesHelp =
    "Exit codes:\n"
    "  0   success\n"
    "  1   the identifier could not be computed, the output could not be written, or\n"
    "      explain --save could not save the snapshot (the previous file is then\n"
    "      left as it was)" MACHPRINT_TOOL_ANCHOR_EXIT_1
    "\n"
    "  2   " MACHPRINT_TOOL_ANCHOR_EXIT_2
    "unmask: the status pair does not belong to the identifier (byte 0 does not\n"
    "      unmask to 1), or it comes from a build with other mask positions, or the\n"
    "      identifier is all zeros (the value a failed call returns);\n"
    "      explain: the snapshot file cannot be read, is damaged, or was made by a\n"
    "      build with another digest key\n"
    "  3   explain --against: the identifier changed since the snapshot (the output\n"
    "      says which components changed; 0 when it is unchanged)\n"
    "  64  usage error: unknown option or command, missing or empty argument, or an\n"
    "      identifier / status pair that is not exactly 32 / 4 hex digits" MACHPRINT_TOOL_ANCHOR_EXIT_64 "\n";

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

int Run(int argc, char** argv) {
#ifdef MACHPRINT_TOOL_ANCHOR
  QuietTpmLibraryLog();
#endif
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
    app.add_option("--root", root,
                   "Read the machine's facts below DIR instead of / (for fixture trees); nothing outside DIR "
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

  CLI::App* inspect =
      app.add_subcommand("inspect", "Show the record this machine's identifier is computed from, field by field");
  bool raw = false;
  inspect->add_flag("--raw", raw, "Write exactly the 8576 record bytes to stdout instead (binary)");

  CLI::App* explain =
      app.add_subcommand("explain",
                         "Show the record's components with keyed digests and warnings, without revealing the facts; "
                         "save them, or tell which components changed since a saved snapshot");
  ExplainOptions explainOptions;
  const auto notEmpty = [](const std::string& file) -> std::string { return file.empty() ? "FILE is empty" : ""; };
  explain
      ->add_option("--save", explainOptions.saveTo,
                   "Also save the components as a snapshot to FILE (JSON). FILE is replaced whole or not at "
                   "all; a symbolic link at FILE is replaced, not followed")
      ->type_name("FILE")
      ->check(notEmpty, "", "FILE");
  explain
      ->add_option("--against", explainOptions.against,
                   "Compare with the snapshot in FILE: which components were added, removed or changed, "
                   "and whether the identifier changed")
      ->type_name("FILE")
      ->check(notEmpty, "", "FILE");
#ifdef MACHPRINT_TOOL_ANCHOR
  CLI::Option* explainTpm =
      explain
          ->add_option("--tpm", explainOptions.tpm,
                       "The TPM whose endorsement key is listed: a device (default /dev/tpmrm0) or tcp:HOST:PORT; "
                       "with --root, the TPM is read only when this is given")
          ->type_name("TPM");
#endif

#ifdef MACHPRINT_TOOL_ANCHOR
  CLI::App* anchor = app.add_subcommand(
      "anchor",
      "Show the TPM endorsement key (EK) as a hardware anchor: its algorithm, SHA-256 and keyed digest, the "
      "attestation key's name and the EK certificate; or answer a server's challenge (anchor activate FILE)");
  AnchorOptions anchorOptions;
  anchor->fallthrough();
  anchor
      ->add_option("--tpm", anchorOptions.tpm,
#ifdef _WIN32
                   "Linux only (a device or tcp:HOST:PORT); Windows reaches the system's TPM through its provider")
#else
                   "The TPM: a device (default /dev/tpmrm0) or tcp:HOST:PORT (a simulator)")
#endif
      ->type_name("TPM");
  // The same flag as the top-level one, listed here so that anchor --help shows it.
  anchor->add_flag("--json", json,
                   "Print {\"status\", \"algorithm\", \"ek_public_sha256\", \"ek_public\" (the EK's "
                   "SubjectPublicKeyInfo, base64 DER), \"anchor\", \"ak_name\", \"ak_public\" (the attestation "
                   "key's TPM2B_PUBLIC, base64), \"certificate\" (base64 DER or null), \"ek_created\"}");
  anchor->add_flag("--create", anchorOptions.create,
                   "With no persisted EK, make one from the standard template for this call (not persisted)");
  anchor->add_option("--timeout", anchorOptions.timeoutMs, "Time limit of the whole call in milliseconds")
      ->type_name("MS")
      ->check(CLI::Range(1u, 3600000u))
      ->capture_default_str();
  CLI::App* activate = anchor->add_subcommand(
      "activate", "Answer a credential challenge made for this TPM: print the secret it carries, in hex");
  std::string challengeFile;
  activate->add_option("FILE", challengeFile, "The challenge file the server made")
      ->required()
      ->check(notEmpty, "", "FILE");
  anchor->require_subcommand(0, 1);
#endif

  app.require_subcommand(0, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return PrintedOrFailed(app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    return PrintedOrFailed(app.exit(e));
  } catch (const CLI::ParseError& e) {
    // The message may quote an argument (the directory of --root, an
    // unexpected file name): escaped, like every name the tool prints.
    Fail(EscapeText(e.what()) + " (see machprint --help)");
    return kExitUsage;
  }

  if (json && (unmask->parsed() || inspect->parsed())) {
    Fail("--json applies to the identifier and to explain only (see machprint --help)");
    return kExitUsage;
  }
#ifdef MACHPRINT_TOOL_ANCHOR
  if (anchor->parsed()) {
    if (json && activate->parsed()) {
      Fail("--json applies to the identifier, explain and anchor only (see machprint --help)");
      return kExitUsage;
    }
    anchorOptions.json = json;
    return activate->parsed() ? AnchorActivate(anchorOptions, challengeFile) : Anchor(anchorOptions);
  }
#endif
  if (unmask->parsed()) return Unmask(idText, statusText);
  if (explain->parsed()) {
    explainOptions.json = json;
#ifdef MACHPRINT_TOOL_ANCHOR
    // A fixture tree is not this machine: its TPM is not read unless named.
    explainOptions.readTpm = root == "/" || explainTpm->count() > 0;
#endif
    return Explain(root, explainOptions);
  }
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
