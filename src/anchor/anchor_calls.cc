// What the anchor calls do above the provider: options, the struct, the
// digests and the challenge file, the same on every system.
#include "anchor/anchor_calls.h"

#include <cstring>
#include <new>

#include "anchor/anchor_format.h"
#include "base/secure_buffer.h"

namespace machprint::anchor {
namespace {

constexpr std::uint32_t kDefaultTimeoutMs = 15000;

// Zero means "use the default", so a caller cannot ask for a zero time limit: timeout_ms 0 and
// null options both give 15000. A null tpm leaves ProviderOptions' own initial value.
ProviderOptions ToProviderOptions(const machprint_anchor_options* options) {
  ProviderOptions out;
  out.timeoutMs = kDefaultTimeoutMs;
  if (options != nullptr) {
    if (options->tpm != nullptr) out.tpm = options->tpm;
    if (options->timeout_ms != 0) out.timeoutMs = options->timeout_ms;
    out.createEk = options->create_ek != 0;
  }
  return out;
}

// Needs a zeroed info, since a missing certificate is shown only by certificate_size staying 0. It
// may throw or return early; ReadAnchor handles both and stores the status.
machprint_anchor_status Fill(Provider& provider, const machprint_anchor_options* options, machprint_anchor_info& info) {
  ProviderRead read;
  const machprint_anchor_status status = provider.Read(ToProviderOptions(options), read);
  if (status != MACHPRINT_ANCHOR_OK) return status;
  const std::vector<std::uint8_t> spki = SubjectPublicKeyInfo(read.ek);
  // Checked before the first write, so the copies of both keys fit. The DER is empty for an
  // unknown algorithm or malformed key; otherwise it is 294 bytes for RSA-2048 and 91 for P-256,
  // within the 512 available.
  if (spki.empty() || spki.size() > sizeof info.ek_public_der || read.akPublic.size() > sizeof info.ak_public) {
    return MACHPRINT_ANCHOR_FAILED;
  }
  info.algorithm = read.ek.algorithm;
  info.ek_created = read.ek.created ? 1 : 0;
  std::memcpy(info.ek_public_der, spki.data(), spki.size());
  info.ek_public_der_size = spki.size();
  // Both digests cover the whole DER, not the raw key. P-256 coordinates are padded to 32 bytes
  // there, so dropped leading zeros do not change them.
  const auto hash = Sha256(spki.data(), spki.size());
  std::memcpy(info.ek_public_sha256, hash.data(), hash.size());
  const Digest16 anchor = AnchorDigest(spki);
  std::memcpy(info.anchor, anchor.data(), anchor.size());
  // A certificate too large for the struct is left out rather than cut.
  if (!read.certificate.empty() && read.certificate.size() <= sizeof info.certificate) {
    std::memcpy(info.certificate, read.certificate.data(), read.certificate.size());
    info.certificate_size = read.certificate.size();
  }
  std::memcpy(info.ak_public, read.akPublic.data(), read.akPublic.size());
  info.ak_public_size = read.akPublic.size();
  std::memcpy(info.ak_name, read.akName.data(), read.akName.size());
  return MACHPRINT_ANCHOR_OK;
}

}  // namespace

machprint_anchor_status ReadAnchor(Provider& provider, const machprint_anchor_options* options,
                                   machprint_anchor_info* info) {
  if (info == nullptr) return MACHPRINT_ANCHOR_FAILED;
  std::memset(info, 0, sizeof *info);
  machprint_anchor_status status = MACHPRINT_ANCHOR_FAILED;
  try {
    status = Fill(provider, options, *info);
  } catch (...) {
    status = MACHPRINT_ANCHOR_FAILED;
  }
  // Fill can throw after copying the key, so a partial result is cleared here. The status is
  // stored afterwards because this would erase it.
  if (status != MACHPRINT_ANCHOR_OK) std::memset(info, 0, sizeof *info);
  info->status = status;
  return status;
}

machprint_anchor_status ActivateAnchor(Provider& provider, const machprint_anchor_options* options,
                                       const std::uint8_t* challenge, std::size_t challenge_size, std::uint8_t* secret,
                                       std::size_t* secret_size) {
  // Comes before the null checks so that a call with a null secret still reports size 0.
  if (secret_size != nullptr) *secret_size = 0;
  if (secret == nullptr || secret_size == nullptr) return MACHPRINT_ANCHOR_FAILED;
  // Clears all 64 bytes whatever the secret's length, so a smaller buffer would be overrun.
  std::memset(secret, 0, MACHPRINT_ANCHOR_SECRET_MAX);
  SecureBuffer<std::uint8_t[]> recovered;  // wiped however the call ends
  machprint_anchor_status status = MACHPRINT_ANCHOR_FAILED;
  try {
    // A null challenge is refused here too, as a bad challenge.
    const std::optional<Challenge> parsed = ParseChallenge(challenge, challenge_size);
    if (!parsed) return MACHPRINT_ANCHOR_BAD_CHALLENGE;
    status = provider.Activate(ToProviderOptions(options), *parsed, recovered);
    if (status == MACHPRINT_ANCHOR_OK) {
      // An oversized secret is refused, not cut: 65 bytes give MACHPRINT_ANCHOR_FAILED, with the
      // output still zero and its size 0.
      if (recovered.size() > MACHPRINT_ANCHOR_SECRET_MAX) {
        status = MACHPRINT_ANCHOR_FAILED;
      } else {
        std::memcpy(secret, recovered.data(), recovered.size());
        *secret_size = recovered.size();
      }
    }
  } catch (...) {
    status = MACHPRINT_ANCHOR_FAILED;
  }
  return status;
}

}  // namespace machprint::anchor
