// Base58 with the Bitcoin alphabet, used for account addresses.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crypto::account {

// The bytes as one big-endian number in base 58, most significant digit first,
// with one '1' for each leading zero byte.
std::string Base58Encode(std::string_view bytes);
// The inverse; nullopt for a character outside the alphabet.
std::optional<std::string> Base58Decode(std::string_view text);

}  // namespace crypto::account
