// Key JSON texts: writing the compact private- and public-key texts, and
// reading a key text back (member names matched without regard to case, big
// integers exact, never through floating point).
// Pure functions; thread-safe. Nothing here logs a key, except the one
// unsupported-curve notice, which names only the curve.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"
#include "crypto/crypto_client.h"

namespace crypto::account {

using Bytes32 = std::array<uint8_t, 32>;

// {"Curvname":"<curve>","X":<x>,"Y":<y>,"D":<d>} with bare decimal integers, in wiped
// storage sized once, so no reallocation leaves a copy of D's digits behind.
common::Secret GetEcdsaPrivateKeyJsonFormat(std::string_view curve, const Bytes32& x,
                                            const Bytes32& y, const Bytes32& d);
// {"Curvname":"<curve>","X":<x>,"Y":<y>}
std::string GetEcdsaPublicKeyJsonFormat(std::string_view curve, const Bytes32& x, const Bytes32& y);

// Decodes a private- or public-key text without judging its curve: absent
// members stay absent.
common::Result<PrivateKey> DecodeKeyJson(std::string_view json);

// Decodes a private-key text for `suite`; a curve name other than exactly the
// suite's is logged to standard error and returned as an error.
common::Result<PrivateKey> GetEcdsaPrivateKeyFromJson(Suite suite, std::string_view json);

}  // namespace crypto::account
