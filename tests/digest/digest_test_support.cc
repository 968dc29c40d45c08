/*
 * Turns hex text and AESAVS response files into byte vectors, and wraps an AES context in a buffer
 * that tests can key and encrypt with. KeyedBuffer sizes its storage on construction and Key
 * writes the context into it, so Key must succeed before either encryption method is called.
 * Encrypt goes through the ECB entry point, while EncryptWithReference takes only the round keys
 * and round count from the context. Bad hex is recorded as a non-fatal test failure, so the caller
 * carries on with an empty result.
 */
#include "digest/digest_test_support.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testlib/host_path.h"

namespace machprint::testing {

Bytes FromHex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  if (hex.size() % 2 != 0) {
    ADD_FAILURE() << "odd hex length: " << hex;
    return out;
  }
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      ADD_FAILURE() << "bad hex: " << hex;
      return {};
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// A constructor cannot use ASSERT macros, which return from the function. If the size call fails,
// the failure is recorded and the test goes on.
KeyedBuffer::KeyedBuffer() {
  std::int32_t size = 0;
  EXPECT_EQ(AesContextSize(&size), AesStatus::Ok);
  buffer_.assign(static_cast<std::size_t>(size), 0);
}

AesStatus KeyedBuffer::Key(const Bytes& key, AesPath path) {
  return AesSetKey(key.data(), static_cast<std::int32_t>(key.size() * 8), buffer_.data(), path);
}

Bytes KeyedBuffer::Encrypt(const Bytes& plaintext) const {
  Bytes out(plaintext.size());
  EXPECT_EQ(AesEncryptEcb(plaintext.data(), out.data(), static_cast<std::int32_t>(plaintext.size()), buffer_.data()),
            AesStatus::Ok);
  return out;
}

Bytes KeyedBuffer::EncryptWithReference(const Bytes& plaintext) const {
  const AesContext& ctx = *AesContextAt(buffer_.data());
  const auto* roundKeys = reinterpret_cast<const std::uint8_t*>(ctx.encryptionRoundKeys);
  Bytes out(plaintext.size());
  // A trailing partial block is not encrypted; its bytes in `out` stay zero.
  for (std::size_t i = 0; i + 16 <= plaintext.size(); i += 16) {
    AesEncryptBlockReference(plaintext.data() + i, out.data() + i, ctx.rounds, roundKeys);
  }
  return out;
}

std::string AesPathName(AesPath path) {
  switch (path) {
    case AesPath::Sliced: return "Sliced";
    case AesPath::SlicedSse2: return "SlicedSse2";
    case AesPath::AesNi: return "AesNi";
    case AesPath::ArmCe: return "ArmCe";
    // Leaves the switch so that the final return also covers values outside the enumeration.
    case AesPath::Automatic: break;
  }
  return "Automatic";
}

namespace {

std::string Trim(const std::string& s) {
  // Including \r lets files with CRLF line endings parse the same way.
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::vector<AesVector> ReadAesavsEncryptVectors(const std::string& name, std::string* error) {
  const std::string path = HostPath(std::string(MACHPRINT_SOURCE_DIR) + "/tests/digest/vectors/" + name);
  std::ifstream in(path);
  std::vector<AesVector> vectors;
  if (!in) {
    *error = "cannot open " + path;
    return vectors;
  }
  bool encryptSection = false;
  AesVector current;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Another section header, such as [DECRYPT], switches collection off again.
      encryptSection = line == "[ENCRYPT]";
      continue;
    }
    if (!encryptSection) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string field = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    if (field == "KEY") {
      current.key = FromHex(value);
    } else if (field == "PLAINTEXT") {
      current.plaintext = FromHex(value);
    } else if (field == "CIPHERTEXT") {
      current.ciphertext = FromHex(value);
      // CIPHERTEXT closes a vector, so KEY and PLAINTEXT must come before it. The reset below
      // keeps a field missing from the next entry from being filled with this one's value.
      vectors.push_back(current);
      current = AesVector{};
    }
  }
  return vectors;
}

}  // namespace machprint::testing
