#include "devchain/amount.h"

#include <algorithm>

namespace devchain {

std::optional<Amount> AmountFromBytes(std::string_view bytes) {
  if (bytes.size() > 16) return std::nullopt;
  if (!bytes.empty() && bytes.front() == '\0') return std::nullopt;  // not minimal
  Amount v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

std::string AmountToBytes(Amount value) {
  std::string out;
  while (value != 0) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(value & 0xff)));
    value >>= 8;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<Amount> AmountFromDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Amount v = 0;
  constexpr Amount kMax = ~static_cast<Amount>(0);
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (v > (kMax - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::string AmountToDecimal(Amount value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<Amount> AddAmounts(Amount a, Amount b) {
  Amount sum = a + b;
  if (sum < a) return std::nullopt;
  return sum;
}

}  // namespace devchain
