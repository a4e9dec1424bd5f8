// DER encoding of a signature: SEQUENCE { INTEGER r, INTEGER s }, minimal
// big-endian integers with a 0x00 byte in front when the top bit is set.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crypto::sign {

// `r` and `s` are big-endian magnitudes of any length (leading zeros allowed),
// each at most 125 bytes so that the short length form suffices.
std::string EncodeDerSignature(std::string_view r, std::string_view s);

struct RawSignature {
  std::string r, s;  // minimal big-endian magnitudes
};
// Strict DER: exactly one sequence of two positive minimal integers, short
// length form, no trailing bytes.
std::optional<RawSignature> DecodeDerSignature(std::string_view der);

}  // namespace crypto::sign
