// Botan's SM2 as a reference implementation for the tests and benchmarks, which compare this
// project's SM2 code against it: D·G and the signature by Botan's blinded fixed-base
// multiplication, with (1 + D)^-1 by OpenSSL, and Botan's SM2 verifier. Only crypto_test and
// crypto_bench link it (target crypto_sm2_botan_reference); the programs never do. Botan's
// types stay inside the implementation. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "crypto/gm/sm2_group.h"

namespace crypto::gm {

// PublicPointOf, SignDigest and SignDigestWithNonce (sm2_group.h), with the same contracts
// and error texts, on Botan.
common::Status PublicPointOfWithBotan(const Bytes32& d, Bytes32& x, Bytes32& y);
common::Result<std::string> SignDigestWithBotan(const Bytes32& d, std::string_view digest);
common::Result<std::string> SignDigestWithBotanAndNonce(const Bytes32& d, std::string_view digest,
                                                        const Bytes32& k);

// A public point read once by Botan for many verifications by Botan's SM2 verifier, as
// Sm2Point is for this project's. Immutable to its callers; Verify may run on many threads at
// once.
class BotanSm2Verifier {
 public:
  // Fails with "the public key is not a point of curve SM2-P-256".
  static common::Result<std::unique_ptr<const BotanSm2Verifier>> From(const Bytes32& x,
                                                                       const Bytes32& y);

  // Sm2Point::Verify's answer by Botan's verifier.
  common::Result<bool> Verify(std::string_view digest, std::string_view der) const;

  struct Impl;
  explicit BotanSm2Verifier(std::unique_ptr<Impl> impl);
  ~BotanSm2Verifier();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace crypto::gm
