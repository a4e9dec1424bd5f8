/*
 * Compares the digest functions with fixed hex digests of short inputs, then checks that SuiteHash
 * picks SM3 for gm and SHA-256 for xchain.
 */
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/test_support.h"

namespace crypto {
namespace {

using test_support::Hex;

TEST(Hash, KnownDigests) {
  EXPECT_EQ(Hex(Sm3("abc")), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
  // These 64 bytes fill one SM3 block exactly, so the padding takes a second block.
  EXPECT_EQ(Hex(Sm3("abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd")),
            "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Ripemd160("abc")), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc");
  EXPECT_EQ(Hex(Ripemd160("")), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
  EXPECT_EQ(SuiteHash(Suite::kGm, "abc"), Sm3("abc"));
  EXPECT_EQ(SuiteHash(Suite::kXchain, "abc"), Sha256("abc"));
}

}  // namespace
}  // namespace crypto
