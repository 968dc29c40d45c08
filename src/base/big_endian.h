#ifndef MACHPRINT_BASE_BIG_ENDIAN_H_
#define MACHPRINT_BASE_BIG_ENDIAN_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace machprint {

// Explicit big-endian stores and loads: the TPM's structures (sizes,
// algorithm identifiers, the challenge file's header) and the numbers of
// DER and key blobs are written most significant byte first, whatever the
// processor's own order is.

inline void StoreBe16(std::uint8_t* out, std::uint16_t v) noexcept {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}

inline void StoreBe32(std::uint8_t* out, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

inline std::uint16_t LoadBe16(const std::uint8_t* in) noexcept {
  return static_cast<std::uint16_t>((std::uint16_t{in[0]} << 8) | in[1]);
}

inline std::uint32_t LoadBe32(const std::uint8_t* in) noexcept {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

// An unsigned number of `size` bytes, at most 8 (an RSA exponent of a key
// blob); only its low 64 bits for a longer one.
inline std::uint64_t LoadBeUpTo64(const std::uint8_t* in, std::size_t size) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v = (v << 8) | in[i];
  return v;
}

// Appends `v` to a structure being built.
inline void AppendBe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  std::uint8_t bytes[2];
  StoreBe16(bytes, v);
  out.insert(out.end(), bytes, bytes + 2);
}

}  // namespace machprint

#endif  // MACHPRINT_BASE_BIG_ENDIAN_H_
