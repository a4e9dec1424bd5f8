// Lower-case hexadecimal: of raw bytes (transaction IDs in reply texts, log lines and
// refusal reasons, test output) and the digit table that escapes use. Pure functions;
// safe from any thread. The one hexadecimal writer of the tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Appends the low `digits` hexadecimal digits of `v`, most significant first.
inline void AppendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kLowerHexDigits[(v >> (4 * i)) & 0xF]);
}

// The value of one hexadecimal digit of either case, or -1.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kLowerHexDigits[c >> 4]);
    out.push_back(kLowerHexDigits[c & 15]);
  }
  return out;
}

}  // namespace common
