// One-shot digests used across the crypto subsystem: SHA-256, SM3, RIPEMD-160,
// and the per-suite checksum hash. All are computed by OpenSSL.
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/crypto_client.h"

namespace crypto {

using Digest32 = std::array<uint8_t, 32>;
using Digest20 = std::array<uint8_t, 20>;

Digest32 Sha256(std::string_view data);
Digest32 Sm3(std::string_view data);
Digest20 Ripemd160(std::string_view data);
// The suite's hash: SHA-256 for xchain, SM3 for gm.
Digest32 SuiteHash(Suite suite, std::string_view data);

inline std::string_view AsText(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}
template <size_t N>
std::string_view AsText(const std::array<uint8_t, N>& a) {
  return AsText(a.data(), N);
}

}  // namespace crypto
