#ifndef MACHPRINT_ANCHOR_TPM_STRUCTURES_H_
#define MACHPRINT_ANCHOR_TPM_STRUCTURES_H_

#include <tss2/tss2_tpm2_types.h>

#include <cstdint>
#include <vector>

#include "anchor/anchor_provider.h"

namespace machprint::anchor {

// What the Linux provider makes of the TPM's answers, once tpm2-tss has
// unmarshalled them: no TPM, no system calls (the fuzz target drives these
// with any bytes).

inline constexpr TPM2_HANDLE kRsaEkHandle = 0x81010001;
inline constexpr TPM2_HANDLE kEccEkHandle = 0x81010002;
inline constexpr TPM2_HANDLE kNvIndexFirst = 0x01c00000;
inline constexpr TPM2_HANDLE kRsaEkCertIndex = 0x01c00002;
inline constexpr TPM2_HANDLE kEccEkCertIndex = 0x01c0000a;

// The standard EK template (TCG EK Credential Profile, L-1 for RSA-2048,
// L-2 for ECC P-256), for CreatePrimary.
TPM2B_PUBLIC EkTemplate(bool rsa);

// The attestation key: an ECC P-256 restricted signing key, a primary of
// the endorsement hierarchy from this one template.
TPM2B_PUBLIC AkTemplate();

// Whether a persisted key's public area is the standard EK template's
// (everything but the key itself).
bool MatchesEkTemplate(const TPMT_PUBLIC& area, bool rsa);

// The EK public key of a public area that matched its template.
EkPublic ToEkPublic(const TPMT_PUBLIC& area, bool created);

// One answer of GetCapability(TPM2_CAP_HANDLES) over the NV index range,
// looking for `wanted`: whether it is listed, and otherwise the handle to
// ask from next (0: stop asking).
struct NvListing {
  bool listed = false;
  TPM2_HANDLE next = 0;
};
NvListing ScanNvHandles(const TPML_HANDLE& handles, bool more, TPM2_HANDLE wanted);

}  // namespace machprint::anchor

#endif  // MACHPRINT_ANCHOR_TPM_STRUCTURES_H_
