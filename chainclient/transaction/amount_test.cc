#include "chainclient/transaction/amount.h"

#include <gtest/gtest.h>

#include <string>

#include "chainclient/testing/test_support.h"

namespace chainclient {
namespace {

using testing_support::Hex;

TEST(AmountTest, ParsesStrictDecimal) {
  struct Case {
    std::string text;
    bool ok;
    std::string decimal;
  };
  const Case cases[] = {
      {"0", true, "0"},
      {"-0", true, "0"},
      {"+0", true, "0"},
      {"42", true, "42"},
      {"+42", true, "42"},
      {"-42", true, "-42"},
      {"007", true, "7"},
      {"123456789012345678901234567890", true, "123456789012345678901234567890"},
      {"-99999999999999999999999999999999999999", true, "-99999999999999999999999999999999999999"},
      {"", false, ""},
      {"+", false, ""},
      {"-", false, ""},
      {" 1", false, ""},
      {"1 ", false, ""},
      {"1_000", false, ""},
      {"0x10", false, ""},
      {"1.5", false, ""},
      {"1e3", false, ""},
      {"--1", false, ""},
      {"+-1", false, ""},
      {"12a", false, ""},
      {std::string("1\0", 2), false, ""},
  };
  for (const auto& c : cases) {
    auto parsed = Amount::Parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << "text '" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(parsed->ToDecimal(), c.decimal) << c.text;
    }
  }
}

TEST(AmountTest, MagnitudeBytesAreMinimalBigEndian) {
  struct Case {
    std::string text;
    std::string hex;
  };
  const Case cases[] = {
      {"0", ""},
      {"1", "01"},
      {"255", "ff"},
      {"256", "0100"},
      {"300", "012c"},
      {"-300", "012c"},  // the magnitude only; callers check the sign
      {"18446744073709551616", "010000000000000000"},
  };
  for (const auto& c : cases) {
    auto parsed = Amount::Parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(Hex(parsed->MagnitudeBytes()), c.hex) << c.text;
  }
}

TEST(AmountTest, RoundTripsThroughMagnitudeBytes) {
  EXPECT_TRUE(Amount::FromMagnitudeBytes("").IsZero());
  EXPECT_EQ(Amount::FromMagnitudeBytes(std::string("\x00\x01\x2c", 3)).ToDecimal(), "300");
  auto big = Amount::Parse("340282366920938463463374607431768211457");
  ASSERT_TRUE(big);
  EXPECT_EQ(Amount::FromMagnitudeBytes(big->MagnitudeBytes()), *big);
}

TEST(AmountTest, ArithmeticAndOrdering) {
  const Amount a(100), b(10);
  EXPECT_EQ((a - b).ToDecimal(), "90");
  EXPECT_EQ((b - a).ToDecimal(), "-90");
  EXPECT_EQ((a + b).ToDecimal(), "110");
  EXPECT_TRUE((b - a).IsNegative());
  EXPECT_EQ((a - a).Sign(), 0);
  EXPECT_LT(b, a);
  EXPECT_GT(a, b - a);
  EXPECT_EQ(Amount(0), Amount());

  Amount sum;
  sum += Amount(7);
  sum -= Amount(10);
  EXPECT_EQ(sum.ToDecimal(), "-3");

  // Sums beyond 64 bits stay exact.
  Amount max(INT64_MAX);
  EXPECT_EQ((max + max).ToDecimal(), "18446744073709551614");
  EXPECT_EQ(Amount(INT64_MIN).ToDecimal(), "-9223372036854775808");
}

TEST(AmountTest, CopiesAndMovesAreIndependent) {
  Amount a(5);
  Amount b = a;
  b += Amount(1);
  EXPECT_EQ(a.ToDecimal(), "5");
  EXPECT_EQ(b.ToDecimal(), "6");
  Amount c = std::move(b);
  EXPECT_EQ(c.ToDecimal(), "6");
  a = c;
  EXPECT_EQ(a.ToDecimal(), "6");
}

}  // namespace
}  // namespace chainclient
