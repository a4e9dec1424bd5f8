// A public key read once from its key JSON text, for checking many signatures with it: its
// curve, its point (checked to lie on the curve, coordinates below the field prime) and its
// address. A verifier such as the local chain keeps these instead of reading the same key text
// again for every signature. Immutable after construction: copies share the same state, and
// Verify may run on many threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "crypto/crypto_client.h"

namespace crypto {

class PublicKey {
 public:
  using Bytes32 = std::array<uint8_t, 32>;

  // The key of a public- or private-key JSON text (a private key's D is not kept). Fails with
  // the key text's error, an unsupported curve or a point that is not on the curve.
  static common::Result<PublicKey> FromJson(std::string_view key_json);
  // The key of the point (X, Y) of `suite`'s curve, as 32-byte big-endian coordinates.
  static common::Result<PublicKey> FromPoint(Suite suite, const Bytes32& x, const Bytes32& y);

  Suite suite() const;
  const std::string& address() const;

  // True when `der` is a valid signature of `digest` under this key; false for a signature
  // that does not verify or is not strict DER.
  common::Result<bool> Verify(std::string_view digest, std::string_view der) const;

  // The same key with a table of its own multiples, which makes a P-256 verification about
  // three times cheaper. Building it costs about as much as 300 verifications and 150 KiB,
  // so it pays only for a key that signs often. SM2 keys are returned as they are.
  common::Result<PublicKey> WithTable() const;
  bool has_table() const;

  struct Impl;

 private:
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace crypto
