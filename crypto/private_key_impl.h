// The contents of a crypto::PrivateKey: the curve name and the optional X, Y
// and D read from a key JSON text, as 32-byte big-endian values.
// Owned by its PrivateKey; D is wiped on destruction. Not shared between threads
// unless read-only.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "crypto/crypto_client.h"

namespace crypto {

using Bytes32 = std::array<uint8_t, 32>;

struct PrivateKey::Impl {
  std::string curve;
  std::optional<Bytes32> x;
  std::optional<Bytes32> y;
  std::optional<Bytes32> d;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (d) OPENSSL_cleanse(d->data(), d->size());
  }
};

}  // namespace crypto
