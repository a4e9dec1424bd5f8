// Arbitrary-precision signed amounts for transaction assembly: strict decimal
// parsing, decimal text, and the minimal big-endian magnitude bytes that inputs
// and outputs carry (zero is the empty byte string). Values own their number;
// an Amount is a plain value type, safe to use from one thread at a time.
// Every write adds and formats a handful of amounts, nearly always far below 2^126:
// those are kept in a 128-bit integer, and only larger ones in a big number.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace chainclient {

class Amount {
 public:
  // Zero.
  Amount();
  explicit Amount(int64_t value);
  Amount(const Amount& other);
  Amount& operator=(const Amount& other);
  Amount(Amount&& other) noexcept;
  Amount& operator=(Amount&& other) noexcept;
  ~Amount();

  // Base-10 digits with an optional leading '+' or '-', nothing else; an empty
  // text, blanks or any other character does not parse.
  static std::optional<Amount> Parse(std::string_view text);
  // The unsigned big-endian integer of `bytes` (empty is zero).
  static Amount FromMagnitudeBytes(std::string_view bytes);

  // Base-10 text, "-" in front of negatives, "0" for zero.
  std::string ToDecimal() const;
  // Big-endian bytes of the absolute value without leading zero bytes; zero is empty.
  std::string MagnitudeBytes() const;

  // -1, 0 or 1.
  int Sign() const;
  bool IsNegative() const { return Sign() < 0; }
  bool IsZero() const { return Sign() == 0; }

  Amount operator+(const Amount& other) const;
  Amount operator-(const Amount& other) const;
  Amount& operator+=(const Amount& other);
  Amount& operator-=(const Amount& other);

  friend bool operator==(const Amount& a, const Amount& b);
  friend std::strong_ordering operator<=>(const Amount& a, const Amount& b);

 private:
  struct Impl;
  __extension__ typedef __int128 Small;
  explicit Amount(std::unique_ptr<Impl> big);
  // The value is small_ unless big_ is set; big_ is set exactly when the magnitude is
  // at least 2^126, so that a sum or difference of two small values never overflows and
  // each value has one form.
  Small small_ = 0;
  std::unique_ptr<Impl> big_;
  static Amount FromBig(std::unique_ptr<Impl> big);
  std::unique_ptr<Impl> ToBig() const;
};

}  // namespace chainclient
