/*
 * Pins the DER functions to exact bytes in both directions. Encoding is compared with hand-written
 * sequences, the largest 32-byte pair is encoded and read back, and a list of malformed inputs
 * must be refused.
 */
#include "crypto/sign/der.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crypto::sign {
namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string out;
  for (int b : v) out += char(b);
  return out;
}

TEST(Der, EncodesMinimalPositiveIntegers) {
  struct Case {
    std::string r, s, der;
  };
  // The third case drops leading zeros but keeps the trailing one, for a body of 4 + 5 = 9 bytes.
  // In the last, an empty r and a single zero byte both encode as 02 01 00.
  const std::vector<Case> cases = {
      {Bytes({1}), Bytes({0x7f}), Bytes({0x30, 6, 2, 1, 1, 2, 1, 0x7f})},
      // A set top bit takes a 0x00 byte in front, and the outer length grows.
      {Bytes({0x80}), Bytes({1}), Bytes({0x30, 7, 2, 2, 0, 0x80, 2, 1, 1})},
      {Bytes({0, 0, 0x12, 0x34}), Bytes({0xff, 0}),
       Bytes({0x30, 9, 2, 2, 0x12, 0x34, 2, 3, 0, 0xff, 0})},
      {"", Bytes({0}), Bytes({0x30, 6, 2, 1, 0, 2, 1, 0})},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeDerSignature(c.r, c.s), c.der);
}

TEST(Der, LargestSignatureIs72Bytes) {
  // Both top bits are set, so each integer takes 2 + 33 = 35 bytes, the body 70 and the whole 72.
  // The header of s thus starts at 2 + 35 = 37.
  std::string r(32, '\xff'), s(32, '\x80');
  std::string der = EncodeDerSignature(r, s);
  ASSERT_EQ(der.size(), 72u);
  EXPECT_EQ(der.substr(0, 5), Bytes({0x30, 70, 2, 33, 0}));
  EXPECT_EQ(der.substr(37, 3), Bytes({2, 33, 0}));
  auto back = DecodeDerSignature(der);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->r, r);
  EXPECT_EQ(back->s, s);
}

TEST(Der, DecodeRejectsWhatIsNotStrictDer) {
  const std::string good = Bytes({0x30, 6, 2, 1, 1, 2, 1, 0x7f});
  ASSERT_TRUE(DecodeDerSignature(good).has_value());
  // The truncated entry has a matching outer length of 5, so the check inside the second integer
  // must catch it.
  const std::vector<std::string> bad = {
      "",
      Bytes({0x30}),
      good + Bytes({0}),                            // trailing byte
      Bytes({0x31, 6, 2, 1, 1, 2, 1, 0x7f}),        // not a sequence
      Bytes({0x30, 7, 2, 1, 1, 2, 1, 0x7f}),        // outer length too long
      Bytes({0x30, 5, 2, 1, 1, 2, 1}),              // truncated
      Bytes({0x30, 6, 2, 1, 0x80, 2, 1, 1}),        // negative r
      Bytes({0x30, 7, 2, 2, 0, 1, 2, 1, 1}),        // non-minimal r
      Bytes({0x30, 6, 2, 1, 1, 2, 1, 0}),           // s = 0
      Bytes({0x30, 6, 2, 1, 1, 4, 1, 1}),           // s not an integer
      Bytes({0x30, 5, 2, 0, 2, 1, 1}),              // empty r
      Bytes({0x30, 9, 2, 1, 1, 2, 1, 1, 2, 1, 1}),  // three integers
  };
  for (const std::string& der : bad)
    EXPECT_FALSE(DecodeDerSignature(der).has_value()) << der.size();
}

}  // namespace
}  // namespace crypto::sign
