// machprint anchor: the TPM endorsement key as a hardware anchor, and the
// answer to a server's credential challenge (libmachprint_anchor).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "anchor/anchor_format.h"
#include "base/secure_buffer.h"
#include "machprint/anchor.h"
#include "tools/cli_format.h"
#include "tools/command_support.h"
#include "tools/commands.h"
#include "tools/snapshot_file.h"

namespace machprint::tool {
namespace {

// Packs three bytes at a time into a 24-bit word and emits it as four 6-bit digits. A short last
// group is filled with zero bits and padded with '='. The single byte 0x4D gives the word
// 0x4D0000, the digits 19 and 16, and so "TQ==".
std::string Base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exact length, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, and
  // empty input gives 0.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // The tests on left keep the last group from reading past the end of bytes when only one or
    // two remain.
    const std::uint32_t word = (std::uint32_t{bytes[i]} << 16) | (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                               (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
    out += kAlphabet[(word >> 18) & 63];
    out += kAlphabet[(word >> 12) & 63];
    out += left > 1 ? kAlphabet[(word >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[word & 63] : '=';
  }
  return out;
}

// Returns null for any other value; the JSON output of Anchor turns that into a JSON null.
const char* AlgorithmName(machprint_anchor_algorithm algorithm) {
  switch (algorithm) {
    case MACHPRINT_ANCHOR_ALG_RSA2048: return "rsa2048";
    case MACHPRINT_ANCHOR_ALG_ECC_P256: return "ecc_p256";
    default: return nullptr;
  }
}

// --tpm names something the tool never writes TPM commands into.
std::string NotATpm(const std::string& tpm) {
  return "--tpm " + EscapeText(tpm) +
         " is neither a TPM character device nor tcp:HOST:PORT; it was left as it was (see machprint --help)";
}

// The one line that says why there is no anchor.
std::string Explain(machprint_anchor_status status, const std::string& tpm) {
#ifdef _WIN32
  // The system's TPM through the platform crypto provider (--tpm names nothing here).
  const std::string where = tpm.empty() ? "the platform crypto provider" : tpm;
  // Only the general failure is explained this way. More specific statuses keep their own text
  // below, even when --tpm was given.
  if (!tpm.empty() && status == MACHPRINT_ANCHOR_FAILED) {
    return "--tpm names a device or simulator, which the Windows provider cannot reach: only the system's TPM";
  }
#else
  const std::string where = tpm.empty() ? "/dev/tpmrm0" : tpm;
#endif
  switch (status) {
    case MACHPRINT_ANCHOR_NO_TPM: return "no TPM at " + where;
    case MACHPRINT_ANCHOR_ACCESS_DENIED:
#ifdef _WIN32
      return "access to the TPM through " + where + " denied for this user";
#else
      return "access to " + where +
             " denied: the user must be in group tss (sudo usermod -aG tss $USER, then log in again)";
#endif
    case MACHPRINT_ANCHOR_NOT_STANDARD:
      return "the key persisted at the EK handle is not a standard endorsement key (its public area does not match "
             "the EK template)";
    case MACHPRINT_ANCHOR_TIMEOUT: return "the TPM at " + where + " did not answer within the time limit";
    case MACHPRINT_ANCHOR_NO_EK:
      return "no endorsement key is persisted in the TPM; --create makes one from the standard template for the call";
    case MACHPRINT_ANCHOR_WRONG_TPM:
      return "the challenge was not made for this TPM (its endorsement key and attestation key)";
    case MACHPRINT_ANCHOR_BAD_CHALLENGE: return "not a credential challenge file (damaged or of another format)";
    // Takes the general failure and any status without a text of its own.
    // MACHPRINT_ANCHOR_NOT_A_TPM doesn't get here, because the callers answer it first with
    // NotATpm.
    default: return "the TPM at " + where + " failed";
  }
}

// The result borrows the characters of options.tpm, so options must outlive it and stay unchanged
// during the call. An empty name is passed as null, and fields not set here stay zero.
machprint_anchor_options Options(const AnchorOptions& options) {
  machprint_anchor_options out{};
  out.tpm = options.tpm.empty() ? nullptr : options.tpm.c_str();
  out.timeout_ms = options.timeoutMs;
  out.create_ek = options.create ? 1 : 0;
  return out;
}

}  // namespace

// With overwrite at 0 a TSS2_LOG already set by the user stays in force, so the library's log can
// still be turned on for diagnosis. On Windows the function does nothing.
void QuietTpmLibraryLog() {
#ifndef _WIN32
  ::setenv("TSS2_LOG", "all+none", /*overwrite=*/0);
#endif
}

int Anchor(const AnchorOptions& options) {
  const machprint_anchor_options call = Options(options);
  // Being static, the buffer is shared by all calls of this function, so they must not overlap.
  static machprint_anchor_info info;  // 10 KB: not on the stack
  const machprint_anchor_status status = machprint_anchor_read(&call, &info);
  // Answered before anything is printed, so a wrong --tpm leaves standard output empty and counts
  // as a usage error, not as a missing anchor.
  if (status == MACHPRINT_ANCHOR_NOT_A_TPM) {
    Fail(NotATpm(options.tpm));
    return kExitUsage;
  }
  const bool ok = status == MACHPRINT_ANCHOR_OK;
  const std::string anchor = ok ? ToHex(std::span(info.anchor)) : std::string();
  const std::string ekHash = ok ? ToHex(std::span(info.ek_public_sha256)) : std::string();
  const std::string akName = ok ? ToHex(std::span(info.ak_name)) : std::string();
  const std::string ekPublic = ok ? Base64(std::span(info.ek_public_der, info.ek_public_der_size)) : std::string();
  const std::string akPublic = ok ? Base64(std::span(info.ak_public, info.ak_public_size)) : std::string();
  // Empty both when the read failed and when the TPM has no certificate. The JSON below shows null
  // for either; the status tells them apart.
  const std::string certificate =
      ok && info.certificate_size > 0 ? Base64(std::span(info.certificate, info.certificate_size)) : std::string();
  // JSON is printed on failure as well, with the status and nulls, so a program reading it always
  // gets an object. The plain form prints its fields only on success.
  if (options.json) {
    nlohmann::ordered_json out;
    out["status"] = machprint_anchor_status_name(status);
    const char* algorithm = AlgorithmName(info.algorithm);
    out["algorithm"] = algorithm ? nlohmann::ordered_json(algorithm) : nlohmann::ordered_json(nullptr);
    out["ek_public_sha256"] = ok ? nlohmann::ordered_json(ekHash) : nlohmann::ordered_json(nullptr);
    // The keys themselves, for the server: the EK's SubjectPublicKeyInfo (DER)
    // and the attestation key's marshalled TPM2B_PUBLIC, both base64.
    out["ek_public"] = ok ? nlohmann::ordered_json(ekPublic) : nlohmann::ordered_json(nullptr);
    out["anchor"] = ok ? nlohmann::ordered_json(anchor) : nlohmann::ordered_json(nullptr);
    out["ak_name"] = ok ? nlohmann::ordered_json(akName) : nlohmann::ordered_json(nullptr);
    out["ak_public"] = ok ? nlohmann::ordered_json(akPublic) : nlohmann::ordered_json(nullptr);
    out["certificate"] = certificate.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(certificate);
    // Left out on failure rather than set to null, unlike the fields above.
    if (ok) out["ek_created"] = info.ek_created != 0;
    std::printf("%s\n", out.dump().c_str());
  } else if (ok) {
    std::printf("status            ok\n");
    std::printf("algorithm         %s%s\n", AlgorithmName(info.algorithm),
                info.ek_created ? " (created for this call, not persisted)" : "");
    std::printf("ek_public_sha256  %s\n", ekHash.c_str());
    std::printf("anchor            %s\n", anchor.c_str());
    std::printf("ak_name           %s\n", akName.c_str());
    // The temporary string behind c_str() lives until the whole printf call has ended, so the
    // pointer is still valid when it is printed.
    std::printf("certificate       %s\n", info.certificate_size > 0
                                              ? (std::to_string(info.certificate_size) + " bytes (DER)").c_str()
                                              : "absent");
  }
  if (!ok) {
    Fail(Explain(status, options.tpm) + " (status " + machprint_anchor_status_name(status) + ")");
    // Pushes out the JSON already printed. The result of this flush is ignored, so the exit code
    // still says that there is no identifier; on success Flush() itself supplies the code.
    std::fflush(stdout);
    return kExitNoIdentifier;
  }
  return Flush();
}

// Returns false only when --tpm names something that is not a TPM. All other outcomes return true
// and are told through the component: present with a digest, absent with a warning, or, with no
// TPM at all, absent without one.
bool TpmEndorsementKeyComponent(const std::string& tpm, Component& component) {
  // Clears whatever the caller's component held, so old warnings or an old digest can't survive
  // into this result.
  component = Component();
  component.kind = ComponentKind::TpmEndorsementKey;
  machprint_anchor_options call{};
  call.tpm = tpm.empty() ? nullptr : tpm.c_str();
  call.timeout_ms = kExplainTpmTimeoutMs;
  call.create_ek = 0;
  static machprint_anchor_info info;  // 10 KB: not on the stack
  const machprint_anchor_status status = machprint_anchor_read(&call, &info);
  if (status == MACHPRINT_ANCHOR_NOT_A_TPM) {
    Fail(NotATpm(tpm));
    return false;
  }
  if (status == MACHPRINT_ANCHOR_OK) {
    // The anchor digest is made with this component's nonce (kind 11).
    component.present = true;
    // The component's digest size decides how much is copied, so info.anchor must be at least that
    // long.
    std::memcpy(component.digest.data(), info.anchor, component.digest.size());
  } else if (status == MACHPRINT_ANCHOR_NO_EK) {
    component.warnings.push_back("no endorsement key is persisted in the TPM (explain never creates one)");
  } else if (status != MACHPRINT_ANCHOR_NO_TPM) {
    component.warnings.push_back(Explain(status, tpm) + " (status " + machprint_anchor_status_name(status) + ")");
  }
  return true;
}

// Reads the challenge file, has the TPM recover the secret and prints it as one line of lowercase
// hex. Nothing goes to standard output unless the activation succeeded.
int AnchorActivate(const AnchorOptions& options, const std::string& file) {
  std::string bytes;
  std::string error;
  if (!ReadSnapshotFile(file, bytes, error)) {
    // The one bounded file read speaks of snapshots; here the file is a challenge.
    const auto at = error.find("snapshot");
    // 8 is the length of "snapshot". Only the first occurrence is replaced, and a message without
    // the word is passed on as it is.
    if (at != std::string::npos) error.replace(at, 8, "challenge");
    Fail(error);
    return kExitMismatch;
  }
  const machprint_anchor_options call = Options(options);
  // The secret and its hex text are wiped however the command ends.
  SecureBuffer<std::uint8_t[MACHPRINT_ANCHOR_SECRET_MAX]> secret;
  std::size_t size = 0;
  const machprint_anchor_status status = machprint_anchor_activate(
      &call, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), secret.get(), &size);
  if (status == MACHPRINT_ANCHOR_NOT_A_TPM) {
    Fail(NotATpm(options.tpm));
    return kExitUsage;
  }
  if (status != MACHPRINT_ANCHOR_OK) {
    std::string why = Explain(status, options.tpm);
    if (status == MACHPRINT_ANCHOR_BAD_CHALLENGE) {
      // The library refused the file by the same parse; it says only that.
      const char* reason = nullptr;
      // Parsed again only to learn the reason, so the result is dropped. If no reason is set, the
      // general text stands alone.
      anchor::ParseChallenge(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &reason);
      if (reason != nullptr) why = why + ": " + reason;
    }
    Fail(why + " (status " + machprint_anchor_status_name(status) + ")");
    // A challenge that doesn't fit this TPM or can't be read is a mismatch; the remaining failures
    // mean that the TPM gave no answer to use.
    const bool notOurs = status == MACHPRINT_ANCHOR_WRONG_TPM || status == MACHPRINT_ANCHOR_BAD_CHALLENGE;
    return notOurs ? kExitMismatch : kExitNoIdentifier;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two digits per byte and the newline: a 32-byte secret takes 65 characters. There is no closing
  // zero, so the line has to be written by length, as fwrite does below.
  SecureBuffer<char[]> line(2 * size + 1);
  for (std::size_t i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0xA7 is written as "a7".
    line.data()[2 * i] = kDigits[secret.get()[i] >> 4];
    line.data()[2 * i + 1] = kDigits[secret.get()[i] & 0x0F];
  }
  line.data()[2 * size] = '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  return Flush();
}

}  // namespace machprint::tool
