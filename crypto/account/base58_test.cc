/*
 * Checks Base58Encode and Base58Decode against fixed pairs in both directions, on texts that must
 * be refused, and on a round trip.
 */
#include "crypto/account/base58.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crypto::account {
namespace {

TEST(Base58, KnownVectors) {
  struct Case {
    std::string bytes, text;
  };
  // Byte 0x3a is 58, one times 58 plus zero, so its digits 1 and 0 give "21"; each leading zero
  // byte only adds a '1'.
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(1, '\0'), "1"},
      {std::string(3, '\0'), "111"},
      {std::string("\0\0\x01", 3), "112"},
      {"\x39", "z"},
      {"\x3a", "21"},
      {"a", "2g"},
      {"bbb", "a3gV"},
      {"hello world", "StV1DL6CwTryKyV"},
      {"Hello World!", "2NEpo7TZRRrLZSi2U"},
      {std::string("\0\0\x28\x7f\xb4\xcd", 6), "11233QC4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base58Encode(c.bytes), c.text);
    EXPECT_EQ(Base58Decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base58, RejectsCharactersOutsideTheAlphabet) {
  // One bad character refuses the whole text, even after valid digits as in "2g ".
  for (const char* text : {"0", "O", "I", "l", "2g ", "+", "\xc3\xa9"}) {
    EXPECT_FALSE(Base58Decode(text).has_value()) << text;
  }
}

TEST(Base58, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += char(i);
  EXPECT_EQ(Base58Decode(Base58Encode(bytes)), bytes);
}

}  // namespace
}  // namespace crypto::account
