// Account addresses: Base58 of version byte, RIPEMD-160 of the suite hash of
// the uncompressed public point, and a 4-byte checksum.
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace crypto::account {

// The address of the point (X, Y) on the curve named `curve_name` ("P-256" or
// "SM2-P-256"); X and Y are 32-byte big-endian values.
common::Result<std::string> GetAddressFromPublicKey(std::string_view curve_name,
                                                    const std::array<uint8_t, 32>& x,
                                                    const std::array<uint8_t, 32>& y);

}  // namespace crypto::account
