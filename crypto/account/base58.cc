/*
 * Converts between bytes and Base58 text by treating the input as one big-endian number and
 * rebuilding it digit by digit in the other base. Leading zero bytes do not affect that number, so
 * they are counted apart and written as one '1' each, which lets decoding restore the exact
 * length. The work grows with the square of the length, which suits short inputs such as
 * addresses.
 */
#include "crypto/account/base58.h"

#include <array>
#include <cstdint>
#include <vector>

namespace crypto::account {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

}  // namespace

std::string Base58Encode(std::string_view bytes) {
  size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == '\0') ++zeros;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits;
  digits.reserve(bytes.size() * 137 / 100 + 1);
  for (size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = static_cast<uint8_t>(bytes[i]);
    // Multiplies the number so far by 256 and adds the byte. For 01 00 the digits go from [1] to
    // [24, 4], since 256 = 4 * 58 + 24, and the text is "5R".
    for (uint8_t& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry != 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
  return out;
}

std::optional<std::string> Base58Decode(std::string_view text) {
  // Maps each possible byte to its digit, with -1 for characters outside the alphabet. The casts
  // to uint8_t keep bytes above 127 from becoming negative indexes.
  std::array<int, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) value[static_cast<uint8_t>(kAlphabet[i])] = int(i);
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  std::vector<uint8_t> bytes;  // least significant first
  for (size_t i = ones; i < text.size(); ++i) {
    int v = value[static_cast<uint8_t>(text[i])];
    if (v < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(v);
    // The reverse step, times 58 plus the digit: "5R" gives 4, then 4 * 58 + 24 = 256, stored as
    // [0, 1] and written out as 01 00.
    for (uint8_t& b : bytes) {
      carry += static_cast<unsigned>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry != 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
  }
  std::string out(ones, '\0');
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out += static_cast<char>(*it);
  return out;
}

}  // namespace crypto::account
