// The SM2 arithmetic of the gm suite on the recommended curve: the public point of a private
// scalar and the signature over a given e on this project's constant-time code, and the
// verification of public signatures on its variable-time walk (both sm2_ct.h). Stateless apart
// from shared, read-only tables; thread-safe. (Botan's SM2, the tests' and benchmarks' second
// implementation, is in testing/sm2_botan_reference.h.)
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace crypto::gm {

using Bytes32 = std::array<uint8_t, 32>;

// (X, Y) = D·G as 32-byte big-endian coordinates; D must lie in [1, n - 1].
common::Status PublicPointOf(const Bytes32& d, Bytes32& x, Bytes32& y);

// The DER signature (r, s) of the digest under D, the whole digest read as the big-endian
// integer e: r = (e + x(k·G)) mod n, s = (1 + D)^-1 · (k - r·D) mod n, with k drawn uniformly
// from [1, n - 1] by OpenSSL's private random generator (again when r, r + k or s is 0 mod n).
// D must lie in [1, n - 2] ("Param D is out of range." otherwise).
common::Result<std::string> SignDigest(const Bytes32& d, std::string_view digest);

// The same with k given, for checking against published examples. Fails when k is not in
// [1, n - 1] or the k gives r, r + k or s equal to 0 mod n.
common::Result<std::string> SignDigestWithNonce(const Bytes32& d, std::string_view digest,
                                                const Bytes32& k);

// A public point read and checked once (coordinates below p, on the curve), for many
// verifications. Immutable; Verify may run on many threads at once.
class Sm2Point {
 public:
  // Fails with "the public key is not a point of curve SM2-P-256".
  static common::Result<std::shared_ptr<const Sm2Point>> From(const Bytes32& x, const Bytes32& y);

  // True when t = (r + s) mod n is not 0, r and s lie in [1, n - 1] and
  // (e + x(s·G + t·P)) mod n equals r; false for any signature that is not strict DER.
  // Variable time over the public values (sm2_ct.h).
  common::Result<bool> Verify(std::string_view digest, std::string_view der) const;

  struct Impl;
  explicit Sm2Point(std::unique_ptr<Impl> impl);
  ~Sm2Point();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace crypto::gm
