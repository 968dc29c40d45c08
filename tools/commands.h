#ifndef MACHPRINT_TOOLS_COMMANDS_H_
#define MACHPRINT_TOOLS_COMMANDS_H_

// The commands of the machprint tool, one file each; main.cc parses the
// options and calls one of them. Each returns the tool's exit code
// (cli_format.h) and has printed its output or its error by then.

#include <string>

#include "explain/components.h"

namespace machprint::tool {

// No command: the identifier, or --json's document.
int PrintIdentifier(const std::string& root, bool json);

// inspect: the record field by field, or its raw bytes.
int Inspect(const std::string& root, bool raw);

struct ExplainOptions {
  bool json = false;
  std::string saveTo;    // --save FILE, or empty
  std::string against;   // --against FILE, or empty
  bool readTpm = false;  // list the TPM endorsement key (where the tool has the anchor)
  std::string tpm;       // --tpm: "" (/dev/tpmrm0), a device, or tcp:HOST:PORT
};

// explain: the record's components, saved as a snapshot or compared with one.
int Explain(const std::string& root, const ExplainOptions& options);

// unmask ID STATUS: the indicator byte a masked pair carries.
int Unmask(const std::string& idText, const std::string& statusText);

struct AnchorOptions {
  std::string tpm;             // --tpm: "" (/dev/tpmrm0), a device, or tcp:HOST:PORT
  bool create = false;         // --create: make the EK for the call when none is persisted
  bool json = false;           // --json
  unsigned timeoutMs = 15000;  // --timeout MS
};

// Keeps tpm2-tss's own log lines off stderr unless the user set TSS2_LOG:
// the anchor's messages say what happened. Called before the first TPM call
// (the library reads the setting once); the library itself leaves it alone.
void QuietTpmLibraryLog();

// anchor: the TPM endorsement key, its certificate and the attestation key.
int Anchor(const AnchorOptions& options);

// anchor activate FILE: the secret of a credential challenge, in hex.
int AnchorActivate(const AnchorOptions& options, const std::string& file);

// explain's TPM endorsement key: present with the anchor digest, or absent
// (with the reason as a warning, unless there is no TPM). Read only, never
// creating an EK, within kExplainTpmTimeoutMs. False, with the message
// printed, when `tpm` is neither a TPM device nor tcp:HOST:PORT (a usage
// error: nothing was written to it).
inline constexpr unsigned kExplainTpmTimeoutMs = 2000;
bool TpmEndorsementKeyComponent(const std::string& tpm, Component& component);

}  // namespace machprint::tool

#endif  // MACHPRINT_TOOLS_COMMANDS_H_
