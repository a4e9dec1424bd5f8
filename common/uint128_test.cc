/*
 * Checks the byte and decimal forms of 128-bit values in both directions at the edges of the
 * range, then the inputs the two readers must refuse.
 */
#include "common/uint128.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

constexpr Uint128 kMax = ~Uint128{0};
// 2^128 - 1 in decimal.
constexpr char kMaxText[] = "340282366920938463463374607431768211455";

// Both forms of a few values, there and back.
TEST(Uint128, BytesAndDecimalRoundTrip) {
  struct Case {
    Uint128 value;
    std::string bytes;
    std::string decimal;
  };
  // 256 and 2^64 contain zero bytes, so their strings are built by length; a plain literal would
  // end at the first zero.
  const Case cases[] = {
      {0, "", "0"},
      {1, "\x01", "1"},
      {255, "\xff", "255"},
      {256, std::string("\x01\x00", 2), "256"},
      {Uint128{1} << 64, std::string("\x01") + std::string(8, '\0'), "18446744073709551616"},
      {kMax, std::string(16, '\xff'), kMaxText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decimal);
    EXPECT_EQ(MinimalBigEndian(c.value), c.bytes);
    EXPECT_EQ(FromBigEndian(c.bytes), c.value);
    EXPECT_EQ(DecimalText(c.value), c.decimal);
    EXPECT_EQ(ParseDecimalDigits(c.decimal), c.value);
  }
  EXPECT_EQ(DecimalText(7, true), "-7");
}

TEST(Uint128, RefusesWhatDoesNotFit) {
  // Leading zero bytes are the caller's rule.
  EXPECT_EQ(FromBigEndian(std::string("\0\x05", 2)), Uint128{5});
  EXPECT_FALSE(FromBigEndian(std::string(17, '\x01')));
  // The length alone decides: 17 zero bytes are refused although their value would fit.
  EXPECT_FALSE(FromBigEndian(std::string(17, '\0')));
  // The long texts reach both overflow tests: 2^128 fails on its last digit, 6 against 5, while
  // the other two already exceed a tenth of the maximum before their last digit.
  for (const char* bad :
       {"", "-1", "+1", " 1", "1 ", "1.0", "0x1", "١",
        "340282366920938463463374607431768211456",  // 2^128
        "340282366920938463463374607431768211460", "3402823669209384634633746074317682114550"}) {
    EXPECT_FALSE(ParseDecimalDigits(bad)) << bad;
  }
  EXPECT_EQ(ParseDecimalDigits("000"), Uint128{0});
  // Leading zeros keep the running value at 0, so a text of 43 digits still parses.
  EXPECT_EQ(ParseDecimalDigits(std::string("0000") + kMaxText), kMax);
}

}  // namespace
}  // namespace common
