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

// Where the rounds of one 64-byte output block start: the HMAC key's inner and
// outer chaining words (after the key block, in native word order) and U1.
// The caller wipes it after use.
struct Pbkdf2BlockStart {
  uint64_t inner[8];
  uint64_t outer[8];
  uint8_t u1[64];
};

// Fills `start` for output block `block_index` (counted from 1), for code
// that runs the remaining rounds elsewhere (the SIMD lanes).
void StartPbkdf2HmacSha512Block(std::string_view password, std::string_view salt,
                                uint32_t block_index, Pbkdf2BlockStart& start);

}  // namespace crypto::hdwallet
