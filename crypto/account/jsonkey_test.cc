/*
 * Exercises the key JSON writers and readers together: texts are written from 32-byte big-endian
 * values, decoded, and compared through the key's Impl. Small builds such values from a uint64_t,
 * and Dec turns them back into decimal for the table cases. DecodeKeyJson tries FlatKeyReader
 * first and falls back to KeySax, so the tables mix flat texts with ones only the general reader
 * takes. The last tests capture standard error to check what is logged.
 */
#include "crypto/account/jsonkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/private_key_impl.h"

namespace crypto::account {
namespace {

// Fills only bytes 24 to 31, lowest byte last, and leaves the rest zero: 256 sets byte 30 to 1.
Bytes32 Small(uint64_t v) {
  Bytes32 out{};
  for (int i = 31; i >= 24; --i, v >>= 8) out[size_t(i)] = uint8_t(v);
  return out;
}

const char kMax256[] =
    "115792089237316195423570985008687907853269984665640564039457584007913129639935";
// One more than kMax256, yet also 78 digits long, so it passes ParseDecimal's length check and is
// refused only by the carry out of the top limb.
const char kPow256[] =
    "115792089237316195423570985008687907853269984665640564039457584007913129639936";

TEST(KeyJson, WritesCompactBareIntegers) {
  Bytes32 all_ones;
  all_ones.fill(0xff);
  EXPECT_EQ(GetEcdsaPrivateKeyJsonFormat("P-256", Small(1), Small(256), Small(0)),
            R"({"Curvname":"P-256","X":1,"Y":256,"D":0})");
  EXPECT_EQ(GetEcdsaPublicKeyJsonFormat("SM2-P-256", all_ones, Small(10)),
            std::string(R"({"Curvname":"SM2-P-256","X":)") + kMax256 + R"(,"Y":10})");
}

TEST(KeyJson, DecimalDigitsAtChunkBoundaries) {
  struct Case {
    uint64_t value;
    const char* digits;
  };
  // The first value is the largest with nineteen digits, the next needs a twentieth and has
  // nineteen zeros that must not be dropped, and the last fills all 64 bits.
  const Case cases[] = {{9999999999999999999ULL, "9999999999999999999"},
                        {10000000000000000000ULL, "10000000000000000000"},
                        {18446744073709551615ULL, "18446744073709551615"}};
  for (const Case& c : cases) {
    EXPECT_EQ(GetEcdsaPublicKeyJsonFormat("P-256", Small(c.value), Small(0)),
              std::string(R"({"Curvname":"P-256","X":)") + c.digits + R"(,"Y":0})");
  }
  // 2^64 * 10^19 has its low nineteen digits all zero; 2^128 crosses a limb.
  Bytes32 v{};
  v[23] = 1;  // 2^64
  EXPECT_EQ(GetEcdsaPublicKeyJsonFormat("P-256", v, Small(1)),
            R"({"Curvname":"P-256","X":18446744073709551616,"Y":1})");
  v = {};
  v[15] = 1;  // 2^128
  EXPECT_EQ(GetEcdsaPublicKeyJsonFormat("P-256", v, Small(1)),
            R"({"Curvname":"P-256","X":340282366920938463463374607431768211456,"Y":1})");
}

TEST(KeyJson, WrittenTextsReadBack) {
  // The fixed start value gives the same bytes on each run, so a failure can be repeated. The top
  // byte is used because the low bits of such a generator repeat after short periods.
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  // Round 5 clears bytes 0 to 4 of each value; round 32 clears all 32, so zero is read back too.
  for (int round = 0; round < 200; ++round) {
    Bytes32 x, y, d;
    for (Bytes32* b : {&x, &y, &d}) {
      for (uint8_t& byte : *b) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        byte = uint8_t(state >> 56);
      }
      // Also values with leading zero bytes, written with fewer digits.
      for (int i = 0; i < round % 33 && i < 32; ++i) (*b)[size_t(i)] = 0;
    }
    auto key = DecodeKeyJson(GetEcdsaPrivateKeyJsonFormat("SM2-P-256", x, y, d));
    ASSERT_TRUE(key.has_value()) << key.error().text();
    EXPECT_EQ(key->impl().curve, "SM2-P-256");
    EXPECT_EQ(*key->impl().x, x);
    EXPECT_EQ(*key->impl().y, y);
    EXPECT_EQ(*key->impl().d, d);
  }
}

TEST(KeyJson, PublicTextIsAPrefixOfThePrivateText) {
  Bytes32 x = Small(0x1234567890), y = Small(7), d = Small(99);
  x[0] = 0x80;
  std::string pub = GetEcdsaPublicKeyJsonFormat("P-256", x, y);
  std::string priv(GetEcdsaPrivateKeyJsonFormat("P-256", x, y, d).view());
  ASSERT_EQ(pub.back(), '}');
  // Without its closing brace the public text must match the private one byte for byte; D starts
  // where that brace stood.
  EXPECT_TRUE(priv.starts_with(pub.substr(0, pub.size() - 1)));
  EXPECT_EQ(priv.substr(pub.size() - 1), ",\"D\":99}");
  EXPECT_EQ(pub.find(' '), std::string::npos);
}

struct Decoded {
  std::string curve;
  std::string x, y, d;  // decimal, or "-" when absent
};

// Gives "big" when a byte above the low eight is set, which shows that a value is present but not
// that it is right; BigIntegersAreExact compares the bytes.
std::string Dec(const std::optional<Bytes32>& v) {
  if (!v) return "-";
  // Small values only in these cases: read the low 8 bytes.
  uint64_t out = 0;
  for (int i = 24; i < 32; ++i) out = (out << 8) | (*v)[size_t(i)];
  for (int i = 0; i < 24; ++i) {
    if ((*v)[size_t(i)] != 0) return "big";
  }
  return std::to_string(out);
}

TEST(KeyJson, DecodesMembersWithoutRegardToCase) {
  struct Case {
    std::string json;
    Decoded want;
  };
  // A repeated member writes the same slot, so the later 5 replaces 1. KeySax looks up names only
  // at depth 1, which is why the nested X and D are ignored. A null D leaves the slot absent
  // rather than zero.
  const std::vector<Case> cases = {
      {R"({"Curvname":"P-256","X":1,"Y":2,"D":3})", {"P-256", "1", "2", "3"}},
      {R"({"curvname":"P-256","x":1,"y":2,"d":3})", {"P-256", "1", "2", "3"}},
      {R"({"CURVNAME":"SM2-P-256","X":1,"Y":2})", {"SM2-P-256", "1", "2", "-"}},
      {R"( { "Curvname" : "P-256" , "X" : 0 , "D" : 18446744073709551615 } )",
       {"P-256", "0", "-", "18446744073709551615"}},
      {R"({"X":1,"Y":2,"D":null})", {"", "1", "2", "-"}},
      {R"({"X":1,"x":5})", {"", "5", "-", "-"}},
      {R"({"Other":[1,{"X":9}],"Nested":{"D":7},"X":4,"flag":true,"s":"t"})", {"", "4", "-", "-"}},
      // Escapes and non-ASCII text take the general reader: same results.
      {R"({"\u0058":11,"Curvname":"P\u002d256","Note":"泊"})", {"P-256", "11", "-", "-"}},
      {"{}", {"", "-", "-", "-"}},
      {"null", {"", "-", "-", "-"}},
      {std::string(R"({"D":)") + kMax256 + "}", {"", "-", "-", "big"}},
  };
  for (const Case& c : cases) {
    auto key = DecodeKeyJson(c.json);
    ASSERT_TRUE(key.has_value()) << c.json << ": " << key.error().text();
    const PrivateKey::Impl& k = key->impl();
    EXPECT_EQ(k.curve, c.want.curve) << c.json;
    EXPECT_EQ(Dec(k.x), c.want.x) << c.json;
    EXPECT_EQ(Dec(k.y), c.want.y) << c.json;
    EXPECT_EQ(Dec(k.d), c.want.d) << c.json;
  }
}

TEST(KeyJson, BigIntegersAreExact) {
  // X is read in five chunks, four of nineteen digits and one of two. A double would round it up
  // to 2^256, so comparing all 32 bytes shows that no precision was lost on the way.
  auto key =
      DecodeKeyJson(std::string(R"({"Curvname":"P-256","X":)") + kMax256 +
                    R"(,"Y":1606938044258990275541962092341162602522202993782792835301376})");
  ASSERT_TRUE(key.has_value()) << key.error().text();
  Bytes32 ones;
  ones.fill(0xff);
  EXPECT_EQ(*key->impl().x, ones);
  Bytes32 two_pow_200{};
  two_pow_200[6] = 1;  // 2^200: byte 31 - 25
  EXPECT_EQ(*key->impl().y, two_pow_200);
}

TEST(KeyJson, MalformedTextsFail) {
  struct Case {
    std::string json;
    std::string error;  // a prefix of the error text
  };
  // FlatKeyReader declines without a message, so the errors come from the general reader. A number
  // of 400 digits is beyond a double and reaches parse_error with id 406, where a minus sign
  // selects the wrong-type error; 2^256 arrives as number text and fails in ParseDecimal.
  const std::vector<Case> cases = {
      {"", "[json.exception.parse_error"},
      {"{", "[json.exception.parse_error"},
      {R"({"X":1,})", "[json.exception.parse_error"},
      {R"({"X":01})", "[json.exception.parse_error"},
      {R"({"X":1} x)", "[json.exception.parse_error"},
      {"[1,2]", "cannot decode key JSON: the text is not an object"},
      {"5", "cannot decode key JSON: the text is not an object"},
      {R"("P-256")", "cannot decode key JSON: the text is not an object"},
      {R"({"X":"1"})", "cannot decode key JSON: X is not an unsigned integer"},
      {R"({"Y":1.5})", "cannot decode key JSON: Y is not an unsigned integer"},
      {R"({"D":1e3})", "cannot decode key JSON: D is not an unsigned integer"},
      {R"({"D":1.0})", "cannot decode key JSON: D is not an unsigned integer"},
      {R"({"d":-1})", "cannot decode key JSON: D is not an unsigned integer"},
      {R"({"D":-0})", "cannot decode key JSON: D is not an unsigned integer"},
      {R"({"X":true})", "cannot decode key JSON: X is not an unsigned integer"},
      {R"({"X":[1]})", "cannot decode key JSON: X is not an unsigned integer"},
      {R"({"X":{"v":1}})", "cannot decode key JSON: X is not an unsigned integer"},
      {R"({"Curvname":7})", "cannot decode key JSON: Curvname is not a string"},
      {R"({"Curvname":{}})", "cannot decode key JSON: Curvname is not a string"},
      {std::string(R"({"X":)") + kPow256 + "}", "cannot decode key JSON: X is too large"},
      {R"({"X":)" + std::string(400, '9') + "}", "cannot decode key JSON: X is too large"},
      {R"({"X":-)" + std::string(400, '9') + "}",
       "cannot decode key JSON: X is not an unsigned integer"},
      {R"({"Curvname":1)" + std::string(400, '0') + "}",
       "cannot decode key JSON: a number is out of range"},
  };
  for (const Case& c : cases) {
    auto key = DecodeKeyJson(c.json);
    ASSERT_FALSE(key.has_value()) << c.json;
    EXPECT_THAT(key.error().text(), testing::StartsWith(c.error)) << c.json;
  }
}

TEST(KeyJson, ReaderErrorsDoNotEchoTheText) {
  // Each text goes wrong at the value of D, where the library's message quotes what it last read;
  // KeySax::parse_error cuts that part. The texts are short, so the column numbers that remain
  // cannot contain the three-digit runs searched for.
  for (const char* json :
       {R"({"D":12345678x})", R"({"D":123456789)", R"({"D":98765.})", R"({"D":"55555)"}) {
    auto key = DecodeKeyJson(json);
    ASSERT_FALSE(key.has_value()) << json;
    EXPECT_THAT(key.error().text(), testing::StartsWith("[json.exception.parse_error")) << json;
    EXPECT_THAT(key.error().text(), testing::Not(testing::HasSubstr("555"))) << json;
    EXPECT_THAT(key.error().text(), testing::Not(testing::HasSubstr("123"))) << json;
    EXPECT_THAT(key.error().text(), testing::Not(testing::HasSubstr("876"))) << json;
  }
}

TEST(KeyJson, SuiteReaderAcceptsOnlyItsExactCurveName) {
  struct Case {
    Suite suite;
    std::string curve;
    bool ok;
  };
  // Member names ignore case but the curve's value does not, and a trailing space is enough to
  // refuse it.
  const std::vector<Case> cases = {
      {Suite::kXchain, "P-256", true},  {Suite::kGm, "SM2-P-256", true},
      {Suite::kXchain, "p-256", false}, {Suite::kXchain, "SM2-P-256", false},
      {Suite::kGm, "P-256", false},     {Suite::kGm, "sm2-p-256", false},
      {Suite::kXchain, "", false},      {Suite::kXchain, "P-256 ", false},
  };
  for (const Case& c : cases) {
    std::string json = R"({"Curvname":")" + c.curve + R"(","X":1,"Y":2,"D":3})";
    testing::internal::CaptureStderr();
    auto key = GetEcdsaPrivateKeyFromJson(c.suite, json);
    // Ends the capture before the assertions, as a failed ASSERT returns at once and would leave
    // standard error captured for later tests.
    std::string log = testing::internal::GetCapturedStderr();
    if (c.ok) {
      ASSERT_TRUE(key.has_value()) << key.error().text();
      EXPECT_EQ(Dec(key->impl().d), "3");
      EXPECT_EQ(log, "");
      continue;
    }
    ASSERT_FALSE(key.has_value()) << c.curve;
    std::string text = "curve [" + c.curve + "] is not supported yet.";
    EXPECT_EQ(key.error().text(), text);
    // The pattern must match the whole log, so exactly one stamped line is allowed. The curve goes
    // in unescaped; a new case with regex metacharacters would have to escape them.
    EXPECT_THAT(log, testing::MatchesRegex(
                         "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " +
                         std::string("curve \\[") + c.curve + "\\] is not supported yet\\.\n"));
  }
}

TEST(KeyJson, MalformedTextIsNotLogged) {
  testing::internal::CaptureStderr();
  // Decoding fails before the curve is compared, and only a mismatch there leads to LogLine.
  auto key = GetEcdsaPrivateKeyFromJson(Suite::kXchain, "{nope");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(key.has_value());
}

}  // namespace
}  // namespace crypto::account
