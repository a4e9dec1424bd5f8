/*
 * Exercises Amount through its text, its bytes, its operators and its copies and moves. Tables fix
 * the strict grammar and the minimal encoding; a test of its own crosses the 2^126 line from both
 * sides, where the stored form changes without being visible to callers. Big values are used
 * beside small ones because each form has its own code path.
 */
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
  // The last text needs its explicit length: without it the string would end at the zero byte and
  // parse as 1.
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
  // 300 is 1 * 256 + 44, hence 01 2c. The last row is 2^64, which needs nine bytes: a one and
  // eight zero bytes.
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
  // The length is given because the literal starts with a zero byte. That byte is dropped and
  // 0x012c reads as 300.
  EXPECT_EQ(Amount::FromMagnitudeBytes(std::string("\x00\x01\x2c", 3)).ToDecimal(), "300");
  // This is 2^128 + 1, which takes 17 bytes, one more than a 128-bit integer holds, so both
  // directions use the big number.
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
  // The magnitude 2^63 does not fit an int64_t; it is exact because the value is widened before it
  // is negated.
  EXPECT_EQ(Amount(INT64_MIN).ToDecimal(), "-9223372036854775808");
}

// Values are held in two forms, split at a magnitude of 2^126; results that cross the line
// either way must be exact and compare, print and encode like values parsed directly.
TEST(AmountTest, ValuesAroundTheLineBetweenTheTwoForms) {
  const std::string p126 = "85070591730234615865843651857942052864";  // 2^126
  const std::string p126m1 = "85070591730234615865843651857942052863";
  const std::string p127 = "170141183460469231731687303715884105728";  // 2^127
  const std::string p128 = "340282366920938463463374607431768211456";  // 2^128
  // Uses EXPECT since ASSERT cannot be used in a function that returns a value; after a failed
  // parse the zero lets the remaining checks run.
  auto parse = [](const std::string& text) {
    auto a = Amount::Parse(text);
    EXPECT_TRUE(a) << text;
    return a ? *a : Amount();
  };
  struct Case {
    std::string a;
    char op;
    std::string b;
    std::string result;
  };
  // The rows cross the line upwards and downwards with either sign. p128 - p128 has to come back
  // to the small form, since Sign never reports zero for a big value. p126m1 + p126m1 = 2^127 - 2
  // is the largest sum that two small values can give.
  const Case cases[] = {
      {p126m1, '+', "1", p126},
      {p126, '-', "1", p126m1},
      {"-" + p126m1, '-', "1", "-" + p126},
      {"-" + p126, '+', "1", "-" + p126m1},
      {p126, '+', p126, p127},
      {p127, '+', p127, p128},
      {p128, '-', p128, "0"},
      {p126, '-', p127, "-" + p126},
      {"1", '-', p128, "-340282366920938463463374607431768211455"},
      {p126m1, '+', p126m1, "170141183460469231731687303715884105726"},
      {"-" + p126m1, '-', p126m1, "-170141183460469231731687303715884105726"},
      {"9223372036854775807", '+', "1", "9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " " + c.op + " " + c.b);
    const Amount a = parse(c.a), b = parse(c.b), want = parse(c.result);
    Amount got = c.op == '+' ? a + b : a - b;
    Amount in_place = a;
    if (c.op == '+') {
      in_place += b;
    } else {
      in_place -= b;
    }
    EXPECT_EQ(got.ToDecimal(), c.result);
    EXPECT_EQ(in_place.ToDecimal(), c.result);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got <=> want, std::strong_ordering::equal);
    EXPECT_EQ(got.Sign(), want.Sign());
    EXPECT_EQ(Hex(got.MagnitudeBytes()), Hex(want.MagnitudeBytes()));
    // The bytes carry no sign, so a negative result is negated, as zero minus itself, before it is
    // compared.
    EXPECT_EQ(Amount::FromMagnitudeBytes(got.MagnitudeBytes()), got.IsNegative() ? Amount() - got : got);
  }
  // Ordering across the line, on both sides of zero.
  const Amount ordered[] = {parse("-" + p128), parse("-" + p126), parse("-" + p126m1),
                            parse("-1"),       parse("0"),        parse(p126m1),
                            parse(p126),       parse(p128)};
  // The array ascends, so neighbours suffice: they include big against small on each side of zero
  // as well as big against big.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(ordered[i], ordered[i + 1]) << i;
    EXPECT_NE(ordered[i], ordered[i + 1]) << i;
  }
  EXPECT_EQ(Hex(parse(p126).MagnitudeBytes()), "40000000000000000000000000000000");
  EXPECT_EQ(Hex(parse(p126m1).MagnitudeBytes()), "3fffffffffffffffffffffffffffffff");
  // Twenty zero bytes in front of a 16-byte number: once they are stripped the value is exactly
  // 2^126, the first one that needs the big form.
  EXPECT_EQ(Amount::FromMagnitudeBytes(std::string(20, '\0') + "\x40" + std::string(15, '\0')),
            parse(p126));
  // Leading zeros must not count as digits when the form is chosen or the text is printed.
  EXPECT_EQ(parse("000" + p126).ToDecimal(), p126);
  EXPECT_EQ(parse("-000" + p126m1).ToDecimal(), "-" + p126m1);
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
  // The same for values of the big form.
  auto big = Amount::Parse("1" + std::string(60, '0'));
  ASSERT_TRUE(big);
  // The copy must own a number of its own; a shared one would let the addition below change `big`
  // too.
  Amount d = *big;
  d += Amount(1);
  EXPECT_EQ(big->ToDecimal(), "1" + std::string(60, '0'));
  EXPECT_EQ(d.ToDecimal(), "1" + std::string(59, '0') + "1");
  Amount e = std::move(d);
  EXPECT_EQ(e.ToDecimal(), "1" + std::string(59, '0') + "1");
  EXPECT_TRUE(d.IsZero());  // a moved-from amount is zero and usable
  // Adding to the emptied amount shows that nothing of its former big number is left behind.
  d += Amount(2);
  EXPECT_EQ(d.ToDecimal(), "2");
}

}  // namespace
}  // namespace chainclient
