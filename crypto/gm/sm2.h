// The SM2 signature of the gm suite over a digest taken directly as e (no user
// identifier, no Z value, no SM3 over a message), with DER output, and its
// verification by the equation of GB/T 32918.2 with the same e. The service and
// the chain use the constant-time path (sm2_group.h); the OpenSSL functions are a second,
// independent implementation for tests and benchmarks.
// Stateless; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "crypto/crypto_client.h"

namespace crypto::gm {

// SignECDSA of the gm suite.
common::Result<std::string> SignSm2(const PrivateKey& key, std::string_view digest);

// True when t = (r + s) mod n is not 0 and (e + x(s·G + t·P)) mod n equals r.
common::Result<bool> VerifySm2(const std::array<uint8_t, 32>& x, const std::array<uint8_t, 32>& y,
                               std::string_view digest, std::string_view der);

// The same signature by OpenSSL: its SM2 signer for 32-byte digests, else the
// equation below.
common::Result<std::string> SignSm2WithOpenSsl(const PrivateKey& key, std::string_view digest);

// The same signature computed from the equation with OpenSSL's EC and BN
// arithmetic, for any digest length.
common::Result<std::string> SignSm2WithEquation(const PrivateKey& key, std::string_view digest);

// VerifySm2 with OpenSSL's EC and BN arithmetic.
common::Result<bool> VerifySm2WithOpenSsl(const std::array<uint8_t, 32>& x,
                                          const std::array<uint8_t, 32>& y, std::string_view digest,
                                          std::string_view der);

}  // namespace crypto::gm
