// Unsigned 128-bit integers in the two forms amounts travel in: minimal big-endian bytes (the
// amount fields of transactions and UTXOs) and decimal digits (the amount texts of requests
// and replies). The one reading and writing of both forms for the chain client's small amounts
// and the local chain's ledger; each keeps its own rules on top (sign, limits, minimality).
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

__extension__ typedef unsigned __int128 Uint128;

// The big-endian bytes of `value` without leading zero bytes; zero is empty.
inline std::string MinimalBigEndian(Uint128 value) {
  char buf[16];
  size_t pos = sizeof buf;
  for (; value != 0; value >>= 8) buf[--pos] = static_cast<char>(value & 0xff);
  return std::string(buf + pos, sizeof buf - pos);
}

// The value of at most 16 big-endian bytes (leading zero bytes allowed; empty is zero), or
// nothing for more than 16 bytes.
inline std::optional<Uint128> FromBigEndian(std::string_view bytes) {
  if (bytes.size() > 16) return std::nullopt;
  Uint128 value = 0;
  for (unsigned char b : bytes) value = (value << 8) | b;
  return value;
}

// The decimal digits of `value`, with "-" in front when `negative`.
inline std::string DecimalText(Uint128 value, bool negative = false) {
  char buf[40];
  size_t pos = sizeof buf;
  do {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  if (negative) buf[--pos] = '-';
  return std::string(buf + pos, sizeof buf - pos);
}

// The value of plain decimal digits (no sign, no blanks), or nothing for an empty text, any
// other character, or a value beyond 128 bits.
inline std::optional<Uint128> ParseDecimalDigits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  constexpr Uint128 kMax = ~Uint128{0};
  constexpr Uint128 kMaxTenth = kMax / 10;
  constexpr unsigned kMaxLastDigit = static_cast<unsigned>(kMax % 10);
  Uint128 value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > kMaxTenth || (value == kMaxTenth && digit > kMaxLastDigit)) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace common
