/*
 * Builds the key templates for TPM primary creation, compares a key's public area with the EK
 * template, copies the public key out of it and reads one page of a handle listing. The functions
 * hold no state and send no commands. EkTemplate and MatchesEkTemplate share the same policy and
 * attribute constants, so created and persisted EKs are held to one definition. ToEkPublic checks
 * nothing itself and relies on a successful match beforehand.
 */
#include "anchor/tpm_structures.h"

#include <cstring>

namespace machprint::anchor {
namespace {

// The EK templates' authPolicy (TCG EK Credential Profile, templates L-1
// and L-2): PolicySecret(TPM_RH_ENDORSEMENT) under SHA-256.
constexpr std::uint8_t kEkPolicy[32] = {0x83, 0x71, 0x97, 0x67, 0x44, 0x84, 0xB3, 0xF8, 0x1A, 0x90, 0xCC,
                                        0x8D, 0x46, 0xA5, 0xD7, 0x24, 0xFD, 0x52, 0xD7, 0x6E, 0x06, 0x52,
                                        0x0B, 0x64, 0xF2, 0xA1, 0xDA, 0x1B, 0x33, 0x14, 0x69, 0xAA};
constexpr TPMA_OBJECT kEkAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                      TPMA_OBJECT_ADMINWITHPOLICY | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;

bool SameSymmetric(const TPMT_SYM_DEF_OBJECT& sym) {
  return sym.algorithm == TPM2_ALG_AES && sym.keyBits.aes == 128 && sym.mode.aes == TPM2_ALG_CFB;
}

}  // namespace

TPM2B_PUBLIC EkTemplate(bool rsa) {
  TPM2B_PUBLIC in{};
  TPMT_PUBLIC& area = in.publicArea;
  area.nameAlg = TPM2_ALG_SHA256;
  area.objectAttributes = kEkAttributes;
  area.authPolicy.size = sizeof kEkPolicy;
  std::memcpy(area.authPolicy.buffer, kEkPolicy, sizeof kEkPolicy);
  if (rsa) {
    area.type = TPM2_ALG_RSA;
    area.parameters.rsaDetail.symmetric = {TPM2_ALG_AES, {128}, {TPM2_ALG_CFB}};
    area.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
    area.parameters.rsaDetail.keyBits = 2048;
    area.parameters.rsaDetail.exponent = 0;
    // The area was zero-initialized, so setting the size is enough. These bytes feed the TPM's
    // primary key derivation: another length or content yields a different EK.
    area.unique.rsa.size = 256;  // zeros
  } else {
    area.type = TPM2_ALG_ECC;
    area.parameters.eccDetail.symmetric = {TPM2_ALG_AES, {128}, {TPM2_ALG_CFB}};
    area.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
    area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    area.unique.ecc.x.size = 32;  // zeros
    area.unique.ecc.y.size = 32;
  }
  return in;
}

TPM2B_PUBLIC AkTemplate() {
  TPM2B_PUBLIC in{};
  TPMT_PUBLIC& area = in.publicArea;
  area.type = TPM2_ALG_ECC;
  area.nameAlg = TPM2_ALG_SHA256;
  // USERWITHAUTH lets the plain auth value authorize the key, as no policy is set here. RESTRICTED
  // with SIGN_ENCRYPT makes it a signing key, hence the null symmetric algorithm below.
  area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                          TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_SIGN_ENCRYPT;
  area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
  area.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
  area.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  return in;
}

bool MatchesEkTemplate(const TPMT_PUBLIC& area, bool rsa) {
  // Attributes must be equal bit for bit, so one extra flag rejects the key. The size test comes
  // before memcmp, so a shorter policy never matches on leftover buffer bytes.
  if (area.nameAlg != TPM2_ALG_SHA256 || area.objectAttributes != kEkAttributes ||
      area.authPolicy.size != sizeof kEkPolicy ||
      std::memcmp(area.authPolicy.buffer, kEkPolicy, sizeof kEkPolicy) != 0) {
    return false;
  }
  if (rsa) {
    const TPMS_RSA_PARMS& p = area.parameters.rsaDetail;
    // The type is tested first, before the union's RSA members are read. Exponent 0 is the TPM's
    // notation for the default 65537, so both spellings pass.
    return area.type == TPM2_ALG_RSA && SameSymmetric(p.symmetric) && p.scheme.scheme == TPM2_ALG_NULL &&
           p.keyBits == 2048 && (p.exponent == 0 || p.exponent == 65537) && area.unique.rsa.size == 256;
  }
  const TPMS_ECC_PARMS& p = area.parameters.eccDetail;
  // Coordinates may be shorter than 32 bytes; ToEkPublic keeps that length and adds no padding.
  return area.type == TPM2_ALG_ECC && SameSymmetric(p.symmetric) && p.scheme.scheme == TPM2_ALG_NULL &&
         p.curveID == TPM2_ECC_NIST_P256 && p.kdf.scheme == TPM2_ALG_NULL && area.unique.ecc.x.size <= 32 &&
         area.unique.ecc.y.size <= 32;
}

EkPublic ToEkPublic(const TPMT_PUBLIC& area, bool created) {
  EkPublic ek;
  ek.created = created;
  // Any type other than RSA is taken as ECC P-256.
  if (area.type == TPM2_ALG_RSA) {
    ek.algorithm = MACHPRINT_ANCHOR_ALG_RSA2048;
    ek.rsaModulus.assign(area.unique.rsa.buffer, area.unique.rsa.buffer + area.unique.rsa.size);
  } else {
    ek.algorithm = MACHPRINT_ANCHOR_ALG_ECC_P256;
    ek.eccX.assign(area.unique.ecc.x.buffer, area.unique.ecc.x.buffer + area.unique.ecc.x.size);
    ek.eccY.assign(area.unique.ecc.y.buffer, area.unique.ecc.y.buffer + area.unique.ecc.y.size);
  }
  return ek;
}

NvListing ScanNvHandles(const TPML_HANDLE& handles, bool more, TPM2_HANDLE wanted) {
  NvListing out;
  TPM2_HANDLE last = 0;
  // The count comes from the reply, so the loop is also capped at the array's capacity.
  for (std::uint32_t i = 0; i < handles.count && i < TPM2_MAX_CAP_HANDLES; ++i) {
    last = handles.handle[i];
    if (last == wanted) out.listed = true;
  }
  // Only NV indices are asked for; the answer may run past them. A TPM
  // whose list does not move forward is not asked again.
  if (out.listed || !more || handles.count == 0 || last >= wanted || (last >> TPM2_HR_SHIFT) != TPM2_HT_NV_INDEX)
    return out;
  // Here last is below wanted, so the addition cannot overflow or skip past it. Looking for
  // 0x01c0000a, a page ending at 0x01c00005 with more to come gives 0x01c00006.
  out.next = last + 1;
  return out;
}

}  // namespace machprint::anchor
