// What the anchor reads from outside: the TPM's answers and a server's
// challenge file. The first byte picks one; the rest is the bytes.
//   0  a TPM2B_PUBLIC as ReadPublic or CreatePrimary return it, unmarshalled
//      by tpm2-tss, then the EK template check, the EK public key and its
//      SubjectPublicKeyInfo and anchor digest;
//   1  a TPMS_CAPABILITY_DATA as GetCapability returns it, then the search
//      of the NV index listing for the EK certificate's index;
//   2  a challenge file (the tpm2-tools credential format);
//   3  an NV index's bytes cut to the certificate they hold.
// No crash, leak or sanitizer report, and the invariants below.
#include <tss2/tss2_mu.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "anchor/anchor_format.h"
#include "anchor/tpm_structures.h"

namespace {

using namespace machprint::anchor;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "anchor_parsers_fuzzer: %s\n", what);
  std::abort();
}

void PublicArea(const std::uint8_t* data, std::size_t size) {
  TPM2B_PUBLIC pub{};
  std::size_t offset = 0;
  if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(data, size, &offset, &pub) != TSS2_RC_SUCCESS) return;
  if (offset > size) Fail("unmarshalling read past the answer");
  for (const bool rsa : {true, false}) {
    if (!MatchesEkTemplate(pub.publicArea, rsa)) continue;
    const EkPublic ek = ToEkPublic(pub.publicArea, false);
    const std::vector<std::uint8_t> spki = SubjectPublicKeyInfo(ek);
    if (rsa) {
      if (ek.algorithm != MACHPRINT_ANCHOR_ALG_RSA2048 || ek.rsaModulus.size() != 256) Fail("RSA EK of another size");
      if (spki.empty() != ((ek.rsaModulus[0] & 0x80) == 0)) Fail("RSA SubjectPublicKeyInfo refused a 2048-bit key");
      if (!spki.empty() && spki.size() != 294) Fail("RSA SubjectPublicKeyInfo of the wrong size");
    } else {
      if (ek.algorithm != MACHPRINT_ANCHOR_ALG_ECC_P256 || ek.eccX.size() > 32 || ek.eccY.size() > 32) {
        Fail("ECC EK with coordinates over 32 bytes");
      }
      if (spki.empty() != (ek.eccX.empty() || ek.eccY.empty())) Fail("ECC SubjectPublicKeyInfo decided wrongly");
      if (!spki.empty() && spki.size() != 91) Fail("ECC SubjectPublicKeyInfo of the wrong size");
    }
    if (spki.size() > MACHPRINT_ANCHOR_SPKI_MAX) Fail("SubjectPublicKeyInfo larger than the struct holds");
    if (!spki.empty() && AnchorDigest(spki) != AnchorDigest(spki)) Fail("anchor digest not stable");
  }
}

void Capability(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return;
  const bool more = (data[0] & 1) != 0;
  const TPM2_HANDLE wanted = (data[1] & 1) ? kRsaEkCertIndex : kEccEkCertIndex;
  TPMS_CAPABILITY_DATA capability{};
  std::size_t offset = 0;
  if (Tss2_MU_TPMS_CAPABILITY_DATA_Unmarshal(data + 2, size - 2, &offset, &capability) != TSS2_RC_SUCCESS) return;
  if (capability.capability != TPM2_CAP_HANDLES) return;
  const TPML_HANDLE& handles = capability.data.handles;
  const NvListing scan = ScanNvHandles(handles, more, wanted);
  bool listed = false;
  for (std::uint32_t i = 0; i < handles.count && i < TPM2_MAX_CAP_HANDLES; ++i) listed |= handles.handle[i] == wanted;
  if (scan.listed != listed) Fail("the listing search missed or invented the index");
  if (scan.next != 0) {
    // Asked again only from past the last handle, within the NV range, and
    // never past the index looked for.
    if (scan.listed || !more || handles.count == 0) Fail("asks again after a final answer");
    const TPM2_HANDLE last = handles.handle[std::min<std::uint32_t>(handles.count, TPM2_MAX_CAP_HANDLES) - 1];
    if (scan.next != last + 1 || scan.next > wanted || (scan.next >> 24) != 0x01)
      Fail("asks again from a wrong handle");
  }
}

void ChallengeFile(const std::uint8_t* data, std::size_t size) {
  const auto challenge = ParseChallenge(data, size);
  if (!challenge) return;
  // A challenge is read only when it is exactly the format: written back, it
  // is the same bytes.
  std::vector<std::uint8_t> back = {0xBA, 0xDC, 0xC0, 0xDE, 0, 0, 0, 1};
  for (const auto* part : {&challenge->credentialBlob, &challenge->encryptedSecret}) {
    if (part->empty()) Fail("an empty payload was read");
    back.push_back(static_cast<std::uint8_t>(part->size() >> 8));
    back.push_back(static_cast<std::uint8_t>(part->size()));
    back.insert(back.end(), part->begin(), part->end());
  }
  if (challenge->credentialBlob.size() > kIdObjectMax || challenge->encryptedSecret.size() > kEncryptedSecretMax) {
    Fail("a payload larger than its TPM2B");
  }
  if (back.size() != size || std::memcmp(back.data(), data, size) != 0) Fail("challenge not read exactly");
}

void NvCertificate(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  TrimCertificate(bytes);
  if (bytes.size() > size || (size != 0 && std::memcmp(bytes.data(), data, bytes.size()) != 0)) {
    Fail("the certificate is not a prefix of the index");
  }
  if (bytes.size() < size && (bytes.size() < 4 || bytes.size() != 4 + ((std::size_t{data[2]} << 8) | data[3]))) {
    Fail("cut elsewhere than at the DER length");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* rest = data + 1;
  const std::size_t left = size - 1;
  switch (data[0] & 3) {
    case 0: PublicArea(rest, left); break;
    case 1: Capability(rest, left); break;
    case 2: ChallengeFile(rest, left); break;
    default: NvCertificate(rest, left); break;
  }
  return 0;
}
