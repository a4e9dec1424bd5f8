// PBKDF2 (RFC 8018) with HMAC-SHA-512, written over the SHA-512 block function
// so that each iteration costs exactly two block compressions.
// Pure function; thread-safe. Intermediate states are wiped before returning.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace crypto::hdwallet {

// Fills `out` (any length) with PBKDF2-HMAC-SHA-512(password, salt, iterations).
// `iterations` must be at least 1.
void Pbkdf2HmacSha512(std::string_view password, std::string_view salt, uint32_t iterations,
                      std::span<uint8_t> out);

}  // namespace crypto::hdwallet
