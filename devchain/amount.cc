/*
 * Converts amounts through the shared 128-bit helpers, adding its own refusal of leading zero
 * bytes and of overflowing sums.
 */
#include "devchain/amount.h"

#include "common/uint128.h"

namespace devchain {

std::optional<Amount> AmountFromBytes(std::string_view bytes) {
  if (!bytes.empty() && bytes.front() == '\0') return std::nullopt;  // not minimal
  return common::FromBigEndian(bytes);
}

std::string AmountToBytes(Amount value) { return common::MinimalBigEndian(value); }

std::optional<Amount> AmountFromDecimal(std::string_view text) {
  return common::ParseDecimalDigits(text);
}

std::string AmountToDecimal(Amount value) { return common::DecimalText(value); }

std::optional<Amount> AddAmounts(Amount a, Amount b) {
  Amount sum = a + b;
  // Unsigned addition wraps modulo 2^128, so overflow shows as a smaller sum: the largest amount
  // plus 1 gives 0.
  if (sum < a) return std::nullopt;
  return sum;
}

}  // namespace devchain
