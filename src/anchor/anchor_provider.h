#ifndef MACHPRINT_ANCHOR_ANCHOR_PROVIDER_H_
#define MACHPRINT_ANCHOR_ANCHOR_PROVIDER_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/secure_buffer.h"
#include "machprint/anchor.h"

namespace machprint::anchor {

// The seam between what the anchor calls do (anchor_calls.cc, the same on
// every system) and how a system's TPM is reached: tpm2-tss on Linux
// (tpm_provider.cc over esys_commands.cc); the Windows platform crypto
// provider (pcp_provider.cc) goes behind the same two calls.

struct ProviderOptions {
  std::string tpm;          // "" : the system's TPM
  std::uint32_t timeoutMs;  // the whole call's limit, never 0
  bool createEk = false;
};

// The EK public key as the TPM gives it: an RSA-2048 modulus (exponent
// 65537), or an ECC P-256 point.
struct EkPublic {
  machprint_anchor_algorithm algorithm = MACHPRINT_ANCHOR_ALG_NONE;
  std::vector<std::uint8_t> rsaModulus;  // 256 bytes, big-endian
  std::vector<std::uint8_t> eccX, eccY;  // 32 bytes each, big-endian
  bool created = false;
};

struct ProviderRead {
  EkPublic ek;
  std::vector<std::uint8_t> certificate;  // empty: none listed or readable
  std::vector<std::uint8_t> akPublic;     // marshalled TPM2B_PUBLIC
  std::array<std::uint8_t, MACHPRINT_ANCHOR_AK_NAME_SIZE> akName{};
};

// A credential challenge split into its two TPM2B payloads (without their
// size prefixes).
struct Challenge {
  std::vector<std::uint8_t> credentialBlob;   // TPM2B_ID_OBJECT
  std::vector<std::uint8_t> encryptedSecret;  // TPM2B_ENCRYPTED_SECRET
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Fills `out` and returns OK, or returns the failure (out is then
  // ignored). Never throws but std::bad_alloc.
  virtual machprint_anchor_status Read(const ProviderOptions& options, ProviderRead& out) = 0;
  // The secret the TPM recovers from the challenge, in the buffer that
  // wipes it; empty unless OK. Never throws but std::bad_alloc.
  virtual machprint_anchor_status Activate(const ProviderOptions& options, const Challenge& challenge,
                                           SecureBuffer<std::uint8_t[]>& secret) = 0;
};

// The system's provider (a static object; the calls keep no state in it).
Provider& SystemProvider();

}  // namespace machprint::anchor

#endif  // MACHPRINT_ANCHOR_ANCHOR_PROVIDER_H_
