// Amounts as the local chain keeps them: unsigned 128-bit integers, read from and written to
// the minimal big-endian bytes of the ledger and the decimal texts of the node replies.
// Values only; free functions, safe from any thread.
// Not the chain client's Amount: the ledger refuses sums beyond 128 bits, where the
// client's arbitrary-precision amounts never overflow. Both read and write the byte and
// decimal forms through common/uint128.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devchain {

__extension__ typedef unsigned __int128 Amount;

// Minimal big-endian bytes (no leading zero byte; zero is empty), at most 16 bytes.
// Anything else is not an amount this chain accepts.
std::optional<Amount> AmountFromBytes(std::string_view bytes);
std::string AmountToBytes(Amount value);

// Plain decimal digits, no sign, no blanks; empty text is not an amount.
std::optional<Amount> AmountFromDecimal(std::string_view text);
std::string AmountToDecimal(Amount value);

// a + b, or nothing when the sum does not fit.
std::optional<Amount> AddAmounts(Amount a, Amount b);

}  // namespace devchain
