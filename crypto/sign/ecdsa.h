// ECDSA on NIST P-256 over an unhashed digest (the xchain suite's signature),
// with DER output; s is left as computed (not normalised).
// Stateless apart from a per-thread prepared OpenSSL key; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "crypto/crypto_client.h"

namespace crypto::sign {

// The checks shared by both suites' signing: the curve must be `curve_name`
// with X and Y present, and D must be present.
common::Status CheckSigningKey(const PrivateKey& key, std::string_view curve_name);

// SignECDSA of the xchain suite.
common::Result<std::string> SignEcdsaP256(const PrivateKey& key, std::string_view digest);

// True when `der` is a valid ECDSA signature of `digest` (used as the hash
// value) under the P-256 point (X, Y).
common::Result<bool> VerifyEcdsaP256(const std::array<uint8_t, 32>& x,
                                     const std::array<uint8_t, 32>& y, std::string_view digest,
                                     std::string_view der);

}  // namespace crypto::sign
