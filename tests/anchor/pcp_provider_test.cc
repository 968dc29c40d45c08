// The Windows provider (the platform crypto provider's logic) and the calls
// above it, over a fake of the NCrypt calls that answers with recorded
// blobs and errors. Runs natively and under Wine; ncrypt.dll itself is not
// reached here (no TPM behind Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "anchor/anchor_calls.h"
#include "anchor/anchor_format.h"
#include "anchor/pcp_provider.h"

namespace machprint::anchor::pcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two digits a byte and stops at the end of the text; a single digit left over is ignored.
Bytes FromHex(const char* hex) {
  Bytes out;
  for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  return out;
}

std::string Hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

void PutLe32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A fixed 2048-bit modulus (not a real key: the layout is what is tested)
// and a real P-256 point (the public key of the scalar 0x5eed0f0a11ce5). The
// expected SHA-256 of their SubjectPublicKeyInfo were computed with Python's
// `cryptography` (RSAPublicNumbers(65537, n) / derive_private_key, then
// public_bytes(DER, SubjectPublicKeyInfo)), independently of this code.
Bytes Modulus() {
  Bytes modulus(256);
  // A fixed pattern, so that the expected hash below holds. Changing any byte here, or the first
  // one set after the loop, means computing kRsaSpkiSha256 anew.
  for (std::size_t i = 0; i < modulus.size(); ++i) modulus[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 29));
  modulus[0] = 0xC3;
  return modulus;
}
constexpr const char* kRsaSpkiSha256 = "9668e1a0936e3d79f41c4bc387534203e639a6b6cbe9b8465915658142a50c8d";
constexpr const char* kEccX = "f369cde4646686bf7d19e38ee98771c1851e51dc747962369f811b019f1b4d19";
constexpr const char* kEccY = "92058b971c233c1facd44a1d8e01fe818dde672ca657644ba8bfcc373dd12215";
constexpr const char* kEccSpkiSha256 = "54c20f458a95642295dddd94d4bd95bcdb28f7346d2ccc08563c2bdd927c5b59";

// BCRYPT_RSAKEY_BLOB as the provider's EK public property holds it.
Bytes RsaBlob(const Bytes& modulus, const Bytes& exponent = {0x01, 0x00, 0x01}, std::uint32_t bits = 2048) {
  Bytes blob;
  // The header is six little-endian words, 24 bytes: the magic whose bytes read "RSA1", the bit
  // count, the sizes of exponent and modulus, and two prime sizes that are zero in a public key.
  // `bits` is passed apart from the modulus, so a caller must keep the two in step.
  for (std::uint32_t word : {0x31415352u, bits, static_cast<std::uint32_t>(exponent.size()),
                             static_cast<std::uint32_t>(modulus.size()), 0u, 0u}) {
    PutLe32(blob, word);
  }
  blob.insert(blob.end(), exponent.begin(), exponent.end());
  blob.insert(blob.end(), modulus.begin(), modulus.end());
  return blob;
}

// BCRYPT_ECCKEY_BLOB.
Bytes EccBlob(std::uint32_t magic = 0x31534345, std::size_t keySize = 32) {
  Bytes blob;
  PutLe32(blob, magic);
  PutLe32(blob, static_cast<std::uint32_t>(keySize));
  Bytes x = FromHex(kEccX), y = FromHex(kEccY);
  // For a key size of 48 the P-256 coordinates are filled up with zeros. That gives a blob of the
  // right shape, not a point on the larger curve.
  x.resize(keySize, 0);
  y.resize(keySize, 0);
  blob.insert(blob.end(), x.begin(), x.end());
  blob.insert(blob.end(), y.begin(), y.end());
  return blob;
}

// The attestation key's public area (an RSA key, nameAlg SHA-256), its
// SHA-256 (computed with Python's hashlib), and the identity binding that
// starts with it.
Bytes AkArea() {
  // Type RSA (00 01) and nameAlg SHA-256 (00 0b), then 40 counted bytes: 44 in all. kAkAreaSha256
  // is the hash of exactly these.
  Bytes area = {0x00, 0x01, 0x00, 0x0b};
  for (std::uint8_t i = 0; i < 40; ++i) area.push_back(i);
  return area;
}
constexpr const char* kAkAreaSha256 = "5e818cc44e37a671cde1b9bd824e3f50312240cd4b946ecfba4eb2c34ce10101";
Bytes Binding(const Bytes& area) {
  // For the 44-byte area this makes 2 + 44 + 90 = 136 bytes. The 0xEE tail must not turn up in the
  // attestation key's public area.
  Bytes binding(2 + area.size() + 90, 0xEE);  // then the creation data, attestation, signature
  binding[0] = static_cast<std::uint8_t>(area.size() >> 8);
  binding[1] = static_cast<std::uint8_t>(area.size());
  std::copy(area.begin(), area.end(), binding.begin() + 2);
  return binding;
}

// A DER SEQUENCE with a 2-byte length and filler content, 4 bytes longer than `bodySize`: 300
// gives 30 82 01 2c and 304 bytes.
Bytes Certificate(std::size_t bodySize) {
  Bytes der = {0x30, 0x82, static_cast<std::uint8_t>(bodySize >> 8), static_cast<std::uint8_t>(bodySize)};
  der.insert(der.end(), bodySize, 0x42);
  return der;
}

// The NCrypt calls over recorded answers. A key made by CreatePersistedKey
// exists once finalized; every handle it gives out must come back to
// FreeObject exactly once.
class FakeNcrypt final : public NcryptApi {
 public:
  std::map<std::wstring, Bytes> providerProperties;
  std::map<std::string, Status> failOn;  // operation (and property) -> status
  int failAt = 0;                        // the n-th counted call fails with failStatus
  Status failStatus = kNteNoMemory;
  std::set<std::wstring> keys;  // persisted key names
  Bytes binding = Binding(AkArea());
  Bytes recovered = FromHex("00112233445566778899aabbccddeeff");
  // Empty until SetProperty stores the activation blob. GetProperty hands out the recovered secret
  // only after that, so code that skips the step gets an error.
  Bytes activationBlob;
  std::vector<std::string> calls;
  // Misuse is noted here and the call goes on; Call::ExpectClean turns each entry into a test
  // failure.
  std::vector<std::string> mistakes;
  std::set<Handle> open;

  FakeNcrypt() {
    providerProperties[kEkPublicProperty] = RsaBlob(Modulus());
    providerProperties[kEkCertificateProperty] = Certificate(300);
  }

  Status OpenStorageProvider(Handle& provider) override {
    if (const Status s = Enter("OpenStorageProvider")) return s;
    // The empty name is what marks a handle as the provider, see New().
    provider = New(std::wstring(), true);
    return kOk;
  }
  Status OpenKey(Handle provider, const wchar_t* name, Handle& key) override {
    if (const Status s = Enter("OpenKey")) return s;
    Check(provider, true);
    // The answer for a key that does not exist yet, which makes the provider under test create it.
    if (keys.count(name) == 0) return kNteBadKeyset;
    key = New(name, true);
    return kOk;
  }
  Status CreatePersistedKey(Handle provider, const wchar_t* algorithm, const wchar_t* name, Handle& key) override {
    if (const Status s = Enter("CreatePersistedKey")) return s;
    Check(provider, true);
    if (std::wstring(algorithm) != L"RSA") mistakes.push_back("the attestation key is not an RSA key");
    if (keys.count(name) != 0) return kNteExists;
    // Not added to `keys` here: a key that is never finalized leaves nothing behind.
    key = New(name, false);
    return kOk;
  }
  Status SetProperty(Handle object, const wchar_t* property, const std::uint8_t* data, std::size_t size) override {
    if (const Status s = Enter("SetProperty " + Narrow(property))) return s;
    Check(object, false);
    const std::wstring name = property;
    if (name == kKeyUsageProperty) {
      // The usage must be the 4-byte little-endian value 8, and it must come before FinalizeKey,
      // which looks for the flag set here.
      if (size != 4 || std::memcmp(data, "\x08\x00\x00\x00", 4) != 0) mistakes.push_back("usage is not identity");
      if (objects_[object].finalized) mistakes.push_back("usage set after finalizing");
      objects_[object].usage = true;
    } else if (name == kIdActivationProperty) {
      activationBlob.assign(data, data + size);
    }
    return kOk;
  }
  Status FinalizeKey(Handle key) override {
    if (const Status s = Enter("FinalizeKey")) return s;
    Check(key, false);
    if (!objects_[key].usage) mistakes.push_back("finalized without the identity usage");
    objects_[key].finalized = true;
    keys.insert(objects_[key].name);
    return kOk;
  }
  Status GetProperty(Handle object, const wchar_t* property, SecureBuffer<std::uint8_t[]>& value) override {
    if (const Status s = Enter("GetProperty " + Narrow(property))) return s;
    const std::wstring name = property;
    // An unknown handle gets an empty entry in objects_ and so counts as a key; Check then records
    // that it is not open.
    if (objects_[object].provider) {
      Check(object, true);
      const auto found = providerProperties.find(name);
      if (found == providerProperties.end()) return kNteNotFound;
      value.Assign(found->second.data(), found->second.size());
      return kOk;
    }
    Check(object, false);
    if (name == kIdBindingProperty) {
      value.Assign(binding.data(), binding.size());
      return kOk;
    }
    if (name == kIdActivationProperty && !activationBlob.empty()) {
      value.Assign(recovered.data(), recovered.size());
      return kOk;
    }
    return kNteNotFound;
  }
  // Does not go through Enter(), so a free can neither be made to fail nor shift the numbering of
  // failAt. It is still logged.
  Status FreeObject(Handle object) override {
    calls.push_back("FreeObject");
    // erase() returns 0 for a handle freed before or never given out, which catches a double free.
    if (open.erase(object) == 0) mistakes.push_back("freed a handle that is not open");
    return kOk;
  }

 private:
  struct Object {
    std::wstring name;
    bool provider = false;
    bool finalized = false;
    bool usage = false;
  };

  static std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; *text != 0; ++text) out += static_cast<char>(*text);
    return out;
  }
  // Logs the call, then decides whether it fails. The keys of failOn are these same texts, the
  // property name included, such as "GetProperty PCP_EKPUB"; a key that matches no call has no
  // effect.
  Status Enter(const std::string& call) {
    calls.push_back(call);
    // The call is already in the list, so the first one counts as 1 and failAt = 1 fails it. Frees
    // are taken out of the count, and 0 turns this off.
    if (failAt != 0 && static_cast<int>(calls.size() - Frees()) == failAt) return failStatus;
    const auto found = failOn.find(call);
    return found == failOn.end() ? kOk : found->second;
  }
  std::size_t Frees() const {
    std::size_t frees = 0;
    for (const std::string& call : calls) frees += call == "FreeObject";
    return frees;
  }
  Handle New(const std::wstring& name, bool finalizedOrProvider) {
    // Handle numbers only go up and are not used twice, so a stale handle cannot pass for a newer
    // object.
    const Handle handle = next_++;
    Object object;
    object.name = name;
    object.provider = name.empty();
    object.finalized = finalizedOrProvider;
    objects_[handle] = object;
    open.insert(handle);
    return handle;
  }
  // Checks that a handle is open and of the expected kind. Entries in objects_ outlive the free;
  // `open` alone says whether a handle may still be used.
  void Check(Handle handle, bool provider) {
    if (open.count(handle) == 0) mistakes.push_back("used a handle that is not open");
    if (objects_[handle].provider != provider) mistakes.push_back("used a key for the provider or the other way round");
  }

  std::map<Handle, Object> objects_;
  Handle next_ = 0x1000;
};

// One fake with the provider over it and the result. `provider` is built from `api`, so `api` has
// to be declared first. The persisted keys live in `api`, and a second Read() on the same Call
// finds the attestation key made by the first.
struct Call {
  FakeNcrypt api;
  PcpProvider provider{api};
  machprint_anchor_info info{};

  machprint_anchor_status Read(const char* tpm = nullptr) {
    machprint_anchor_options options{};
    options.tpm = tpm;
    return ReadAnchor(provider, &options, &info);
  }
  // To be called after the last use of the provider: by then each handle must have been given
  // back.
  void ExpectClean() {
    EXPECT_TRUE(api.open.empty()) << api.open.size() << " handle(s) left open";
    for (const std::string& mistake : api.mistakes) ADD_FAILURE() << mistake;
  }
};

// Checks the encoding twice: against a hash computed outside this code, and against
// SubjectPublicKeyInfo over the bare modulus. The anchor has to be the digest of the same 294
// bytes.
TEST(PcpEk, RsaBlobGivesTheSubjectPublicKeyInfoAndItsSha256) {
  Call call;
  ASSERT_EQ(call.Read(), MACHPRINT_ANCHOR_OK);
  EXPECT_EQ(call.info.status, MACHPRINT_ANCHOR_OK);
  EXPECT_EQ(call.info.algorithm, MACHPRINT_ANCHOR_ALG_RSA2048);
  EXPECT_EQ(call.info.ek_created, 0);
  ASSERT_EQ(call.info.ek_public_der_size, 294u);
  EXPECT_EQ(Hex(call.info.ek_public_sha256, 32), kRsaSpkiSha256);
  // The Linux provider hands the same modulus over as it comes from the
  // TPM's public area: both paths give the same bytes and anchor.
  EkPublic fromTpm;
  fromTpm.algorithm = MACHPRINT_ANCHOR_ALG_RSA2048;
  fromTpm.rsaModulus = Modulus();
  const Bytes spki = SubjectPublicKeyInfo(fromTpm);
  EXPECT_EQ(Bytes(call.info.ek_public_der, call.info.ek_public_der + call.info.ek_public_der_size), spki);
  const Digest16 anchor = AnchorDigest(spki);
  EXPECT_EQ(Hex(call.info.anchor, 16), Hex(anchor.data(), anchor.size()));
  call.ExpectClean();
}

// The RSA properties are erased, so the read must fall back to the ECC key and its certificate.
// Both magics must give the same DER, and with it the same hash. The certificate's 204 bytes are
// 200 of content and the 4-byte header.
TEST(PcpEk, EccBlobsOfBothP256MagicsGiveTheSameKey) {
  for (const std::uint32_t magic : {0x31534345u /* ECS1 */, 0x314B4345u /* ECK1 */}) {
    Call call;
    // An ECC-only TPM: no RSA EK, the ECC EK and its certificate.
    call.api.providerProperties.erase(kEkPublicProperty);
    call.api.providerProperties.erase(kEkCertificateProperty);
    call.api.providerProperties[kEccEkPublicProperty] = EccBlob(magic);
    call.api.providerProperties[kEccEkCertificateProperty] = Certificate(200);
    ASSERT_EQ(call.Read(), MACHPRINT_ANCHOR_OK) << std::hex << magic;
    EXPECT_EQ(call.info.algorithm, MACHPRINT_ANCHOR_ALG_ECC_P256);
    ASSERT_EQ(call.info.ek_public_der_size, 91u);
    EXPECT_EQ(Hex(call.info.ek_public_sha256, 32), kEccSpkiSha256);
    EXPECT_EQ(call.info.certificate_size, 204u);
    call.ExpectClean();
  }
}

// Separates two kinds of refusal. A well-formed blob of another key (size, exponent, curve) is
// NOT_STANDARD; a blob whose sizes or magic do not add up is FAILED. Leading zeros in the exponent
// do not change its value: 00 00 01 00 01 is still 65537 and is accepted.
TEST(PcpEk, BlobsThatAreNotTheStandardEk) {
  const Bytes rsa = RsaBlob(Modulus());
  const Bytes ecc = EccBlob();
  Bytes longer = rsa;
  longer.push_back(0);
  Bytes small(128, 0xC1);
  Bytes topBitClear = Modulus();
  // 0x43 has its top bit clear, so the 256 bytes hold a 2047-bit number although the header says
  // 2048.
  topBitClear[0] = 0x43;
  struct Case {
    const char* name;
    Bytes blob;
    machprint_anchor_status expected;
  };
  const std::vector<Case> cases = {
      {"RSA-1024", RsaBlob(small, {1, 0, 1}, 1024), MACHPRINT_ANCHOR_NOT_STANDARD},
      {"exponent 3", RsaBlob(Modulus(), {3}), MACHPRINT_ANCHOR_NOT_STANDARD},
      {"2047-bit modulus", RsaBlob(topBitClear), MACHPRINT_ANCHOR_NOT_STANDARD},
      {"P-384 (ECS3)", EccBlob(0x33534345, 48), MACHPRINT_ANCHOR_NOT_STANDARD},
      {"exponent with leading zeros", RsaBlob(Modulus(), {0, 0, 1, 0, 1}), MACHPRINT_ANCHOR_OK},
      {"a byte after the modulus", longer, MACHPRINT_ANCHOR_FAILED},
      {"cut in the header", Bytes(rsa.begin(), rsa.begin() + 20), MACHPRINT_ANCHOR_FAILED},
      {"ECC blob with a short Y", Bytes(ecc.begin(), ecc.end() - 1), MACHPRINT_ANCHOR_FAILED},
      {"a private key blob (RSA2)",
       [&] {
         Bytes b = rsa;
         // Byte 3 is the digit at the end of the magic, so "RSA1" becomes "RSA2". The rest of the
         // blob stays valid.
         b[3] = '2';
         return b;
       }(),
       MACHPRINT_ANCHOR_FAILED},
      {"empty", {}, MACHPRINT_ANCHOR_FAILED},
  };
  for (const Case& c : cases) {
    Call call;
    call.api.providerProperties[kEkPublicProperty] = c.blob;
    EXPECT_EQ(call.Read(), c.expected) << c.name;
    if (c.expected != MACHPRINT_ANCHOR_OK) {
      EXPECT_EQ(call.info.ek_public_der_size, 0u) << c.name;
    }
    call.ExpectClean();
  }
}

TEST(PcpEk, NoEkAtAllIsNoEk) {
  Call call;
  // Both key properties now answer kNteNotFound. Further down the RSA one answers kNteNotSupported
  // instead, and that must mean the same.
  call.api.providerProperties.clear();
  EXPECT_EQ(call.Read(), MACHPRINT_ANCHOR_NO_EK);
  call.api.failOn["GetProperty PCP_EKPUB"] = kNteNotSupported;
  EXPECT_EQ(call.Read(), MACHPRINT_ANCHOR_NO_EK);
  call.ExpectClean();
}

// The length 0x012c in the DER header gives 304 bytes, so the 96 bytes of 0xFF after them are
// dropped.
TEST(PcpCertificate, PaddingAfterTheDerIsCut) {
  Call call;
  Bytes padded = Certificate(300);
  padded.insert(padded.end(), 96, 0xFF);
  call.api.providerProperties[kEkCertificateProperty] = padded;
  ASSERT_EQ(call.Read(), MACHPRINT_ANCHOR_OK);
  ASSERT_EQ(call.info.certificate_size, 304u);
  EXPECT_EQ(Bytes(call.info.certificate, call.info.certificate + 304), Certificate(300));
  call.ExpectClean();
}

// The certificate is optional. Even the access errors that fail a read at its other steps only
// leave the certificate out here, and the key's hash must be unaffected.
TEST(PcpCertificate, UnreadableOrMissingIsAbsentWithStatusOk) {
  for (const Status status : {kNteNotFound, kNteNotSupported, kEAccessDenied, kTbsAccessDenied, kNteBadData}) {
    Call call;
    call.api.failOn["GetProperty PCP_EKNVCERT"] = status;
    EXPECT_EQ(call.Read(), MACHPRINT_ANCHOR_OK) << std::hex << status;
    EXPECT_EQ(call.info.certificate_size, 0u);
    EXPECT_EQ(Hex(call.info.ek_public_sha256, 32), kRsaSpkiSha256);
    call.ExpectClean();
  }
  Call none;
  none.api.providerProperties.erase(kEkCertificateProperty);
  EXPECT_EQ(none.Read(), MACHPRINT_ANCHOR_OK);
  EXPECT_EQ(none.info.certificate_size, 0u);
  // Out of memory is a failure of the moment, not an absent certificate.
  Call memory;
  memory.api.failOn["GetProperty PCP_EKNVCERT"] = kNteNoMemory;
  EXPECT_EQ(memory.Read(), MACHPRINT_ANCHOR_FAILED);
  memory.ExpectClean();
}

TEST(PcpErrors, EachProviderErrorGivesItsStatus) {
  // kNteBadKeyset and kNteExists are not in the table because they steer the read instead of
  // failing it: the first leads to making the attestation key, the second to opening one made
  // meanwhile.
  const std::vector<std::pair<Status, machprint_anchor_status>> statuses = {
      {kTbsTpmNotFound, MACHPRINT_ANCHOR_NO_TPM},
      {kTbsServiceNotRunning, MACHPRINT_ANCHOR_NO_TPM},
      {kTbsServiceDisabled, MACHPRINT_ANCHOR_NO_TPM},
      {kNteDeviceNotReady, MACHPRINT_ANCHOR_NO_TPM},
      {kNteDeviceNotFound, MACHPRINT_ANCHOR_NO_TPM},
      {kPcpDeviceNotReady, MACHPRINT_ANCHOR_NO_TPM},
      {kNteProvDllNotFound, MACHPRINT_ANCHOR_NO_TPM},
      {kNteBadProvider, MACHPRINT_ANCHOR_NO_TPM},
      {kEAccessDenied, MACHPRINT_ANCHOR_ACCESS_DENIED},
      {kNtePerm, MACHPRINT_ANCHOR_ACCESS_DENIED},
      {kTbsAccessDenied, MACHPRINT_ANCHOR_ACCESS_DENIED},
      {kPcpAuthenticationFailed, MACHPRINT_ANCHOR_ACCESS_DENIED},
      {kErrorTimeout, MACHPRINT_ANCHOR_TIMEOUT},
      {kWaitTimeout, MACHPRINT_ANCHOR_TIMEOUT},
      {kNteNoMemory, MACHPRINT_ANCHOR_FAILED},
      {kNteBadData, MACHPRINT_ANCHOR_FAILED},
      {static_cast<Status>(0x80280101), MACHPRINT_ANCHOR_FAILED},  // TPM_20_E_FAILURE
  };
  // Every call of a first read (the attestation key made then), where a
  // failure fails the read.
  const std::vector<std::string> steps = {"OpenStorageProvider",
                                          "GetProperty PCP_EKPUB",
                                          "OpenKey",
                                          "CreatePersistedKey",
                                          "SetProperty PCP_KEY_USAGE_POLICY",
                                          "FinalizeKey",
                                          "GetProperty PCP_TPM12_IDBINDING"};
  for (const std::string& step : steps) {
    for (const auto& [status, expected] : statuses) {
      // A new fake for each pair, with no persisted key: otherwise OpenKey would succeed and the
      // steps that create the key would not run.
      Call call;
      call.api.failOn[step] = status;
      EXPECT_EQ(call.Read(), expected) << step << " " << std::hex << status;
      EXPECT_EQ(call.info.status, expected);
      // Also for steps after the endorsement key was read: a failed read hands out no part of its
      // result.
      EXPECT_EQ(call.info.ek_public_der_size, 0u);
      call.ExpectClean();
    }
  }
}

TEST(PcpErrors, OnlyTheSystemsTpmCanBeReached) {
  Call call;
  EXPECT_EQ(call.Read("tcp:127.0.0.1:2321"), MACHPRINT_ANCHOR_FAILED);
  // The refusal comes before the first NCrypt call, so a named TPM cannot end in a read of the
  // system's own.
  EXPECT_TRUE(call.api.calls.empty());
}

// The first read creates the key, the second must find it and give the same name. The name is the
// nameAlg id 00 0b followed by the SHA-256 of the public area, without the area's size prefix.
TEST(PcpAttestationKey, MadeOnceAsAnIdentityKeyAndKept) {
  Call call;
  ASSERT_EQ(call.Read(), MACHPRINT_ANCHOR_OK);
  EXPECT_EQ(call.api.keys, std::set<std::wstring>{kAttestationKeyName});
  const std::string name = Hex(call.info.ak_name, sizeof call.info.ak_name);
  EXPECT_EQ(name, std::string("000b") + kAkAreaSha256);
  // The public area as a TPM2B_PUBLIC, without the rest of the binding.
  const Bytes area = AkArea();
  // 46 bytes: the 2-byte size and the 44 of the area. The 90 bytes after them in the binding are
  // left out.
  ASSERT_EQ(call.info.ak_public_size, area.size() + 2);
  EXPECT_EQ(Bytes(call.info.ak_public + 2, call.info.ak_public + call.info.ak_public_size), area);

  // Forgets the first read's calls, where creating the key was right.
  call.api.calls.clear();
  ASSERT_EQ(call.Read(), MACHPRINT_ANCHOR_OK);
  EXPECT_EQ(Hex(call.info.ak_name, sizeof call.info.ak_name), name);
  for (const std::string& made : call.api.calls) EXPECT_NE(made, "CreatePersistedKey") << "made a second time";
  call.ExpectClean();
}

TEST(PcpAttestationKey, MadeByAnotherProcessMeanwhileIsOpened) {
  Call call;
  // The first open finds nothing, then creating finds the key made meanwhile.
  struct Racing final : public NcryptApi {
    FakeNcrypt& inner;
    bool first = true;
    explicit Racing(FakeNcrypt& fake) : inner(fake) {}
    Status OpenStorageProvider(Handle& p) override { return inner.OpenStorageProvider(p); }
    Status OpenKey(Handle p, const wchar_t* n, Handle& k) override {
      // The first open puts the key into the store and still says that it is missing, as if
      // another process had made it just afterwards. CreatePersistedKey then answers kNteExists,
      // and the second open goes to the fake and succeeds.
      if (first) {
        first = false;
        inner.keys.insert(n);
        return kNteBadKeyset;
      }
      return inner.OpenKey(p, n, k);
    }
    Status CreatePersistedKey(Handle p, const wchar_t* a, const wchar_t* n, Handle& k) override {
      return inner.CreatePersistedKey(p, a, n, k);
    }
    Status SetProperty(Handle o, const wchar_t* p, const std::uint8_t* d, std::size_t s) override {
      return inner.SetProperty(o, p, d, s);
    }
    Status FinalizeKey(Handle k) override { return inner.FinalizeKey(k); }
    Status GetProperty(Handle o, const wchar_t* p, SecureBuffer<std::uint8_t[]>& v) override {
      return inner.GetProperty(o, p, v);
    }
    Status FreeObject(Handle o) override { return inner.FreeObject(o); }
  } racing(call.api);
  PcpProvider provider(racing);
  // Null options are accepted and mean the defaults.
  EXPECT_EQ(ReadAnchor(provider, nullptr, &call.info), MACHPRINT_ANCHOR_OK);
  call.ExpectClean();
}

TEST(PcpAttestationKey, BindingsThatAreNotASha256NamedPublicAreaFail) {
  Bytes sha1 = AkArea();
  sha1[3] = 0x04;  // nameAlg SHA-1
  // The second case announces 256 bytes and holds 4. The third has an area of 2 bytes, too few for
  // the type and nameAlg, which take 4. The fourth fills the limit with the area alone, leaving no
  // room for the 2-byte size that is stored with it.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"SHA-1 name", Binding(sha1)},
      {"size past the end", Bytes{0x01, 0x00, 0x00, 0x01, 0x00, 0x0b}},
      {"too short for a type and nameAlg", Bytes{0x00, 0x02, 0x00, 0x01}},
      {"larger than the struct holds", Binding(Bytes(MACHPRINT_ANCHOR_AK_PUBLIC_MAX, 0))},
      {"empty", {}},
  };
  for (const auto& [name, binding] : cases) {
    Call call;
    call.api.binding = binding;
    EXPECT_EQ(call.Read(), MACHPRINT_ANCHOR_FAILED) << name;
    call.ExpectClean();
  }
}

// A well-formed TPMS_ID_OBJECT of a SHA-256 EK: the integrity HMAC as a
// TPM2B, then 34 bytes of encrypted credential.
Bytes IdObject(std::uint8_t fill) {
  // 00 20 is the HMAC's size, 32. The 34 bytes after it are the encrypted credential with its
  // 2-byte size, so the object has 68 bytes.
  Bytes id = {0x00, 0x20};
  id.insert(id.end(), 32 + 34, fill);
  return id;
}

// A challenge file as the server writes it.
Bytes ChallengeFile(const Bytes& credential, const Bytes& secret) {
  // Magic and version take 8 bytes. Each part then gets a 2-byte big-endian size: 68 becomes 00
  // 44, 256 becomes 01 00.
  Bytes file = {0xBA, 0xDC, 0xC0, 0xDE, 0, 0, 0, 1};
  for (const Bytes* part : {&credential, &secret}) {
    file.push_back(static_cast<std::uint8_t>(part->size() >> 8));
    file.push_back(static_cast<std::uint8_t>(part->size()));
    file.insert(file.end(), part->begin(), part->end());
  }
  return file;
}

// An activation on a machine where an earlier read already made the attestation key. `size` starts
// at 99 so that a failing call has to set it to 0, and `secret` starts uninitialised so that the
// zeros checked after a failure must have been written.
struct Activation {
  Call call;
  std::uint8_t secret[MACHPRINT_ANCHOR_SECRET_MAX];
  std::size_t size = 99;
  Activation() { call.api.keys.insert(kAttestationKeyName); }
  machprint_anchor_status Run(const Bytes& file) {
    return ActivateAnchor(call.provider, nullptr, file.data(), file.size(), secret, &size);
  }
};

TEST(PcpActivation, PassesTheTwoPartsAndReturnsTheSecret) {
  Activation a;
  const Bytes credential = IdObject(0xC5), encrypted(256, 0x5E);
  const Bytes file = ChallengeFile(credential, encrypted);
  ASSERT_EQ(a.Run(file), MACHPRINT_ANCHOR_OK);
  // The activation blob: the file without its magic and version.
  EXPECT_EQ(a.call.api.activationBlob, Bytes(file.begin() + 8, file.end()));
  ASSERT_EQ(a.size, 16u);
  EXPECT_EQ(Bytes(a.secret, a.secret + a.size), a.call.api.recovered);
  a.call.ExpectClean();
}

TEST(PcpActivation, ChallengesNotForThisTpm) {
  const Bytes file = ChallengeFile(IdObject(1), Bytes(256, 2));
  // TPM errors about a parameter carry the flag 0x40 and its number in bits 8 to 11, so 0x1DF is
  // 0x9F raised for parameter 1 and has to map alike. kNteBadData means WRONG_TPM here, while a
  // read reports it as FAILED.
  const std::vector<std::pair<Status, machprint_anchor_status>> cases = {
      {static_cast<Status>(0x8028009F), MACHPRINT_ANCHOR_WRONG_TPM},  // TPM_20_E_INTEGRITY
      {static_cast<Status>(0x802801DF), MACHPRINT_ANCHOR_WRONG_TPM},  // the same for parameter 1
      {static_cast<Status>(0x802802C4), MACHPRINT_ANCHOR_WRONG_TPM},  // TPM_RC_VALUE, parameter 2
      {static_cast<Status>(0x80280095), MACHPRINT_ANCHOR_WRONG_TPM},  // TPM_20_E_SIZE
      {static_cast<Status>(0x8028009C), MACHPRINT_ANCHOR_WRONG_TPM},  // TPM_20_E_KEY
      {static_cast<Status>(0x802800A7), MACHPRINT_ANCHOR_WRONG_TPM},  // TPM_20_E_ECC_POINT
      {kNteBadData, MACHPRINT_ANCHOR_WRONG_TPM},
      {static_cast<Status>(0x80280101), MACHPRINT_ANCHOR_FAILED},  // TPM_20_E_FAILURE
      {kEAccessDenied, MACHPRINT_ANCHOR_ACCESS_DENIED},
      {kTbsTpmNotFound, MACHPRINT_ANCHOR_NO_TPM},
      {kErrorTimeout, MACHPRINT_ANCHOR_TIMEOUT},
  };
  for (const auto& [status, expected] : cases) {
    Activation a;
    a.call.api.failOn["SetProperty PCP_TPM12_IDACTIVATION"] = status;
    EXPECT_EQ(a.Run(file), expected) << std::hex << status;
    EXPECT_EQ(a.size, 0u);
    // The whole buffer must be zero after a failure, not just the part a secret would have filled.
    EXPECT_EQ(Bytes(a.secret, a.secret + sizeof a.secret), Bytes(sizeof a.secret, 0));
    a.call.ExpectClean();
  }
}

// A challenge is bound to the attestation key it was made for. If that key is gone, a new one
// could not answer it, so activation reports WRONG_TPM and must not create one.
TEST(PcpActivation, WithoutTheAttestationKeyNothingIsMade) {
  Activation a;
  a.call.api.keys.clear();
  EXPECT_EQ(a.Run(ChallengeFile(IdObject(1), Bytes(256, 2))), MACHPRINT_ANCHOR_WRONG_TPM);
  EXPECT_TRUE(a.call.api.keys.empty());
  a.call.ExpectClean();
}

TEST(PcpActivation, NotAChallengeFileNeverReachesTheProvider) {
  Activation a;
  // The header is right, but one byte of the ID object's 2-byte size is missing. The file is
  // rejected before any NCrypt call is made.
  EXPECT_EQ(a.Run(Bytes{0xBA, 0xDC, 0xC0, 0xDE, 0, 0, 0, 1, 0}), MACHPRINT_ANCHOR_BAD_CHALLENGE);
  EXPECT_TRUE(a.call.api.calls.empty());
}

// Every NCrypt call of a read and of an activation failing in turn: no
// handle is left open or freed twice, and the call fails (running out of
// memory is a failure of the moment, also for the certificate).
TEST(PcpHandles, ClosedOnEveryPath) {
  for (const bool activate : {false, true}) {
    // There is no upper bound because the number of calls is not fixed here: n rises until a run
    // makes fewer than n calls. In that run nothing failed, so it must succeed, and it ends the
    // loop.
    for (int n = 1;; ++n) {
      Activation a;
      // Without the persisted key the read also goes through creating, setting up and finalizing
      // it, so those calls get their turn to fail.
      if (!activate) a.call.api.keys.clear();
      a.call.api.failAt = n;
      const machprint_anchor_status status =
          activate ? a.Run(ChallengeFile(IdObject(1), Bytes(256, 2))) : a.call.Read();
      a.call.ExpectClean();
      const std::size_t counted =
          a.call.api.calls.size() -
          static_cast<std::size_t>(std::count(a.call.api.calls.begin(), a.call.api.calls.end(), "FreeObject"));
      if (static_cast<int>(counted) < n) {
        EXPECT_EQ(status, MACHPRINT_ANCHOR_OK) << "the run without a failure";
        // Guards the loop itself: if the calls were no longer counted, it would end at once and
        // test nothing.
        EXPECT_GT(n, 4);
        break;
      }
      EXPECT_EQ(status, MACHPRINT_ANCHOR_FAILED) << (activate ? "activate" : "read") << ", call " << n << " failing";
    }
  }
}

}  // namespace
}  // namespace machprint::anchor::pcp
