// The Linux provider's command logic over a scripted fake of the TPM
// commands (TpmCommands): every result at every step of each call gives
// its status, every object loaded is flushed once, nothing is flushed that
// was not loaded or twice, and nothing is sent after a timeout. swtpm runs
// the same logic over ESAPI end to end (anchor_swtpm_test.py).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "anchor/tpm_provider.h"
#include "anchor/tpm_structures.h"

namespace machprint::anchor {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string HandleLabel(const char* what, TPM2_HANDLE handle) {
  char text[32];
  std::snprintf(text, sizeof text, "%s %08x", what, static_cast<unsigned>(handle));
  return text;
}

// What one call did to the fake TPM, kept after the connection is gone.
struct Record {
  std::vector<std::string> calls;
  std::set<TpmObject> loaded;
  std::set<TpmObject> flushAttempted;
  std::set<TpmObject> flushed;
  int badFlushes = 0;        // an object not loaded, or flushed again
  int sentAfterTimeout = 0;  // commands after a timeout
  bool timedOut = false;
  bool closed = false;
};

// The TPM as the fake holds it, and the results scripted for one call.
struct Tpm {
  std::map<TPM2_HANDLE, TPM2B_PUBLIC> persisted;
  Bytes nvCertificate;                        // at kRsaEkCertIndex when not empty
  std::map<std::size_t, TpmResult> failures;  // the result of the n-th command instead of its own
};

TPM2B_PUBLIC WithUnique(TPM2B_PUBLIC area, std::uint8_t seed) {
  if (area.publicArea.type == TPM2_ALG_RSA) {
    area.publicArea.unique.rsa.size = 256;
    for (int i = 0; i < 256; ++i) area.publicArea.unique.rsa.buffer[i] = static_cast<std::uint8_t>(seed + i * 7);
    area.publicArea.unique.rsa.buffer[0] |= 0x80;
  } else {
    area.publicArea.unique.ecc.x.size = 32;
    area.publicArea.unique.ecc.y.size = 32;
    for (int i = 0; i < 32; ++i) {
      area.publicArea.unique.ecc.x.buffer[i] = static_cast<std::uint8_t>(seed + i);
      area.publicArea.unique.ecc.y.buffer[i] = static_cast<std::uint8_t>(seed ^ (i * 3));
    }
  }
  return area;
}

class FakeTpm final : public TpmCommands {
 public:
  FakeTpm(const Tpm& tpm, Record& record) : tpm_(tpm), record_(record) {}
  ~FakeTpm() override { record_.closed = true; }

  TpmResult FromHandle(TPM2_HANDLE handle, TpmObject& object) override {
    const bool there = tpm_.persisted.count(handle) > 0 || (handle == kRsaEkCertIndex && !tpm_.nvCertificate.empty());
    return Step(HandleLabel("FromHandle", handle), there ? TpmResult::kOk : TpmResult::kNoObject, [&] {
      object = handle;  // ESAPI's objects of persistent handles are released with the context
    });
  }
  TpmResult ReadPublic(TpmObject object, TPM2B_PUBLIC& out) override {
    return Step("ReadPublic", TpmResult::kOk, [&] { out = tpm_.persisted.at(object); });
  }
  TpmResult CreatePrimary(const TPM2B_PUBLIC& in, TpmObject& object, TPM2B_PUBLIC& out) override {
    const bool signing = (in.publicArea.objectAttributes & TPMA_OBJECT_SIGN_ENCRYPT) != 0;
    const char* label = signing                              ? "CreatePrimary ak"
                        : in.publicArea.type == TPM2_ALG_RSA ? "CreatePrimary ek-rsa"
                                                             : "CreatePrimary ek-ecc";
    return Step(label, TpmResult::kOk, [&] {
      object = Load();
      out = WithUnique(in, signing ? 0x11 : 0x22);
    });
  }
  TpmResult Name(TpmObject, TPM2B_NAME& name) override {
    return Step("Name", TpmResult::kOk, [&] {
      name.size = MACHPRINT_ANCHOR_AK_NAME_SIZE;
      name.name[0] = 0x00;
      name.name[1] = 0x0b;
      for (int i = 2; i < MACHPRINT_ANCHOR_AK_NAME_SIZE; ++i) name.name[i] = static_cast<std::uint8_t>(i);
    });
  }
  TpmResult ListHandles(TPM2_HANDLE, TPML_HANDLE& handles, bool& more) override {
    return Step("ListHandles", TpmResult::kOk, [&] {
      handles.count = 0;
      handles.handle[handles.count++] = 0x01c00001;
      if (!tpm_.nvCertificate.empty()) handles.handle[handles.count++] = kRsaEkCertIndex;
      more = false;
    });
  }
  TpmResult NvReadPublic(TpmObject, TPM2B_NV_PUBLIC& out) override {
    return Step("NvReadPublic", TpmResult::kOk,
                [&] { out.nvPublic.dataSize = static_cast<std::uint16_t>(tpm_.nvCertificate.size()); });
  }
  TpmResult NvRead(TpmObject, std::uint16_t size, std::uint16_t offset, TPM2B_MAX_NV_BUFFER& out) override {
    return Step("NvRead", TpmResult::kOk, [&] {
      out.size = size;
      std::memcpy(out.buffer, tpm_.nvCertificate.data() + offset, size);
    });
  }
  TpmResult StartPolicySession(TpmObject& session) override {
    return Step("StartPolicySession", TpmResult::kOk, [&] { session = Load(); });
  }
  TpmResult PolicySecret(TpmObject) override {
    return Step("PolicySecret", TpmResult::kOk, [] {});
  }
  TpmResult ActivateCredential(TpmObject, TpmObject, TpmObject, const TPM2B_ID_OBJECT& blob,
                               const TPM2B_ENCRYPTED_SECRET&, TPM2B_DIGEST& secret) override {
    return Step("ActivateCredential", TpmResult::kOk, [&] {
      // The fake's secret: the credential blob's first bytes.
      secret.size = 16;
      std::memcpy(secret.buffer, blob.credential, 16);
    });
  }
  TpmResult Flush(TpmObject object) override {
    record_.flushAttempted.insert(object);
    return Step("Flush", TpmResult::kOk, [&] {
      if (record_.loaded.count(object) == 0 || !record_.flushed.insert(object).second) ++record_.badFlushes;
    });
  }

 private:
  template <typename Apply>
  TpmResult Step(const std::string& label, TpmResult own, Apply apply) {
    if (record_.timedOut) ++record_.sentAfterTimeout;
    const std::size_t index = record_.calls.size();
    record_.calls.push_back(label);
    const auto scripted = tpm_.failures.find(index);
    const TpmResult result = scripted != tpm_.failures.end() ? scripted->second : own;
    if (result == TpmResult::kTimeout) record_.timedOut = true;
    if (result == TpmResult::kOk) apply();
    return result;
  }
  TpmObject Load() {
    const TpmObject object = next_++;
    record_.loaded.insert(object);
    return object;
  }

  const Tpm& tpm_;
  Record& record_;
  TpmObject next_ = 0x4000;
};

class FakeConnector final : public TpmConnector {
 public:
  Tpm tpm;
  Record record;
  machprint_anchor_status connectStatus = MACHPRINT_ANCHOR_OK;

  machprint_anchor_status Connect(const ProviderOptions&, std::unique_ptr<TpmCommands>& out) override {
    record = Record();
    if (connectStatus != MACHPRINT_ANCHOR_OK) return connectStatus;
    out = std::make_unique<FakeTpm>(tpm, record);
    return MACHPRINT_ANCHOR_OK;
  }
};

// A certificate of 0x304 bytes (DER length 0x300), padded in NV as TPMs
// store them: two NV reads.
Bytes Certificate() {
  Bytes der = {0x30, 0x82, 0x03, 0x00};
  for (int i = 0; i < 0x300; ++i) der.push_back(static_cast<std::uint8_t>(i * 13));
  return der;
}

Tpm PersistedRsaEk() {
  Tpm tpm;
  tpm.persisted[kRsaEkHandle] = WithUnique(EkTemplate(true), 0x33);
  Bytes nv = Certificate();
  nv.resize(nv.size() + 60, 0xff);
  tpm.nvCertificate = nv;
  return tpm;
}

Challenge AChallenge() {
  Challenge challenge;
  for (int i = 0; i < 50; ++i) challenge.credentialBlob.push_back(static_cast<std::uint8_t>(0xc0 + i));
  challenge.encryptedSecret.assign(256, 0x5a);
  return challenge;
}

enum class Call { kRead, kReadCreating, kActivate };

machprint_anchor_status RunCall(FakeConnector& connector, Call call, SecureBuffer<std::uint8_t[]>& secret) {
  ProviderOptions options;
  options.timeoutMs = 1000;
  options.createEk = call == Call::kReadCreating;
  TpmProvider provider(connector);
  if (call == Call::kActivate) return provider.Activate(options, AChallenge(), secret);
  ProviderRead read;
  return provider.Read(options, read);
}

// What a command failing with `result` gives, the rest answering as usual.
machprint_anchor_status Expected(Call call, const std::string& step, TpmResult result) {
  if (result == TpmResult::kTimeout) return MACHPRINT_ANCHOR_TIMEOUT;
  if (call == Call::kReadCreating) {
    // Nothing persisted: no object at either EK handle is the usual answer.
    if (step.rfind("FromHandle 8101000", 0) == 0) {
      return result == TpmResult::kNoObject ? MACHPRINT_ANCHOR_OK : MACHPRINT_ANCHOR_FAILED;
    }
    // The RSA EK refused: the ECC one is made instead.
    if (step == "CreatePrimary ek-rsa") return MACHPRINT_ANCHOR_OK;
  } else if (step == HandleLabel("FromHandle", kRsaEkHandle)) {
    // No RSA EK, and no ECC EK persisted either.
    return result == TpmResult::kNoObject ? MACHPRINT_ANCHOR_NO_EK : MACHPRINT_ANCHOR_FAILED;
  }
  // A certificate that cannot be listed fails; one that cannot be read is absent.
  if (step == HandleLabel("FromHandle", kRsaEkCertIndex) || step == "NvReadPublic" || step == "NvRead") {
    return MACHPRINT_ANCHOR_OK;
  }
  if (step == "ActivateCredential" && (result == TpmResult::kBadCredential || result == TpmResult::kTpmFailure)) {
    return MACHPRINT_ANCHOR_WRONG_TPM;
  }
  return MACHPRINT_ANCHOR_FAILED;
}

const char* Name(TpmResult result) {
  switch (result) {
    case TpmResult::kOk: return "ok";
    case TpmResult::kTimeout: return "timeout";
    case TpmResult::kNoObject: return "no_object";
    case TpmResult::kBadCredential: return "bad_credential";
    case TpmResult::kTpmFailure: return "tpm_failure";
    case TpmResult::kFailed: return "failed";
  }
  return "?";
}

void ExpectHandlesKept(const Record& record) {
  EXPECT_TRUE(record.closed);
  EXPECT_EQ(record.badFlushes, 0);
  EXPECT_EQ(record.sentAfterTimeout, 0);
  // Without a timeout every object loaded is flushed (a flush that fails
  // fails the call); after one, nothing more is sent.
  if (!record.timedOut) {
    for (const TpmObject object : record.loaded) EXPECT_EQ(record.flushAttempted.count(object), 1u) << object;
  }
}

TEST(TpmProvider, EveryResultAtEveryStepGivesItsStatusAndFlushesWhatWasLoaded) {
  const TpmResult results[] = {TpmResult::kTimeout, TpmResult::kNoObject, TpmResult::kBadCredential,
                               TpmResult::kTpmFailure, TpmResult::kFailed};
  const struct {
    const char* name;
    Call call;
    Tpm tpm;
  } cases[] = {
      {"read", Call::kRead, PersistedRsaEk()},
      {"read creating the EK", Call::kReadCreating, Tpm()},
      {"activate", Call::kActivate, PersistedRsaEk()},
  };
  for (const auto& c : cases) {
    FakeConnector connector;
    connector.tpm = c.tpm;
    SecureBuffer<std::uint8_t[]> secret;
    ASSERT_EQ(RunCall(connector, c.call, secret), MACHPRINT_ANCHOR_OK) << c.name;
    ExpectHandlesKept(connector.record);
    const std::vector<std::string> steps = connector.record.calls;
    ASSERT_GT(steps.size(), 5u);
    for (std::size_t at = 0; at < steps.size(); ++at) {
      for (const TpmResult result : results) {
        SCOPED_TRACE(std::string(c.name) + ": " + steps[at] + " (command " + std::to_string(at) + ") answers " +
                     Name(result));
        connector.tpm.failures = {{at, result}};
        SecureBuffer<std::uint8_t[]> out;
        EXPECT_EQ(RunCall(connector, c.call, out), Expected(c.call, steps[at], result));
        ExpectHandlesKept(connector.record);
        if (c.call == Call::kActivate && Expected(c.call, steps[at], result) != MACHPRINT_ANCHOR_OK) {
          EXPECT_EQ(out.size(), 0u);
        }
      }
    }
  }
}

TEST(TpmProvider, ReadGivesTheEkTheTrimmedCertificateAndTheAttestationKey) {
  FakeConnector connector;
  connector.tpm = PersistedRsaEk();
  ProviderOptions options;
  options.timeoutMs = 1000;
  TpmProvider provider(connector);
  ProviderRead read;
  ASSERT_EQ(provider.Read(options, read), MACHPRINT_ANCHOR_OK);
  EXPECT_EQ(read.ek.algorithm, MACHPRINT_ANCHOR_ALG_RSA2048);
  EXPECT_FALSE(read.ek.created);
  EXPECT_EQ(read.certificate, Certificate());
  EXPECT_FALSE(read.akPublic.empty());
  EXPECT_EQ(read.akName[1], 0x0b);
  // Read only: the AK is the one object loaded, and it is flushed.
  EXPECT_EQ(connector.record.loaded.size(), 1u);
  EXPECT_EQ(connector.record.flushed, connector.record.loaded);
}

TEST(TpmProvider, ActivationReturnsTheSecretAndFlushesTheSessionAndTheKey) {
  FakeConnector connector;
  connector.tpm = PersistedRsaEk();
  SecureBuffer<std::uint8_t[]> secret;
  ASSERT_EQ(RunCall(connector, Call::kActivate, secret), MACHPRINT_ANCHOR_OK);
  const Challenge challenge = AChallenge();
  ASSERT_EQ(secret.size(), 16u);
  EXPECT_EQ(Bytes(secret.data(), secret.data() + 16),
            Bytes(challenge.credentialBlob.begin(), challenge.credentialBlob.begin() + 16));
  EXPECT_EQ(connector.record.loaded.size(), 2u);
  EXPECT_EQ(connector.record.flushed, connector.record.loaded);
}

TEST(TpmProvider, ASessionThatCannotBeFlushedAfterAFailureIsNotWrongTpm) {
  // TPM_RC_FAILURE from the activation, and the session's flush fails too:
  // a TPM in failure mode, not a challenge for another TPM. The session is
  // tried once more at the end, never flushed twice.
  FakeConnector connector;
  connector.tpm = PersistedRsaEk();
  SecureBuffer<std::uint8_t[]> secret;
  ASSERT_EQ(RunCall(connector, Call::kActivate, secret), MACHPRINT_ANCHOR_OK);
  std::size_t activate = 0;
  while (connector.record.calls[activate] != "ActivateCredential") ++activate;
  connector.tpm.failures = {{activate, TpmResult::kTpmFailure}, {activate + 1, TpmResult::kFailed}};
  EXPECT_EQ(RunCall(connector, Call::kActivate, secret), MACHPRINT_ANCHOR_FAILED);
  ExpectHandlesKept(connector.record);
  EXPECT_EQ(secret.size(), 0u);
}

TEST(TpmProvider, AKeyPersistedAtTheEkHandleThatIsNotTheTemplateIsNotStandard) {
  for (const bool create : {false, true}) {
    FakeConnector connector;
    connector.tpm = PersistedRsaEk();
    TPM2B_PUBLIC planted = connector.tpm.persisted[kRsaEkHandle];
    planted.publicArea.authPolicy.size = 0;  // no EK policy: an ordinary key
    connector.tpm.persisted[kRsaEkHandle] = planted;
    ProviderOptions options;
    options.timeoutMs = 1000;
    options.createEk = create;
    TpmProvider provider(connector);
    ProviderRead read;
    EXPECT_EQ(provider.Read(options, read), MACHPRINT_ANCHOR_NOT_STANDARD);
    EXPECT_TRUE(connector.record.loaded.empty());
    EXPECT_TRUE(connector.record.closed);
  }
}

TEST(TpmProvider, AConnectionThatFailsIsThatStatus) {
  for (const machprint_anchor_status status : {MACHPRINT_ANCHOR_NO_TPM, MACHPRINT_ANCHOR_ACCESS_DENIED,
                                               MACHPRINT_ANCHOR_NOT_A_TPM, MACHPRINT_ANCHOR_TIMEOUT}) {
    FakeConnector connector;
    connector.connectStatus = status;
    SecureBuffer<std::uint8_t[]> secret;
    EXPECT_EQ(RunCall(connector, Call::kRead, secret), status);
    EXPECT_EQ(RunCall(connector, Call::kActivate, secret), status);
    EXPECT_TRUE(connector.record.calls.empty());
  }
}

}  // namespace
}  // namespace machprint::anchor
