/*
 * Decodes generated addresses and checks each part of the 25 bytes against hashes computed here,
 * for all pairs of four coordinates on both curves. The points need not lie on a curve, since the
 * address code only hashes their bytes.
 */
#include "crypto/account/address.h"

#include <gtest/gtest.h>

#include "crypto/account/base58.h"
#include "crypto/hash.h"

namespace crypto::account {
namespace {

// A separate first byte allows coordinates with a leading zero, which a shortening conversion
// would lose.
std::array<uint8_t, 32> Filled(uint8_t first, uint8_t rest) {
  std::array<uint8_t, 32> v;
  v.fill(rest);
  v[0] = first;
  return v;
}

TEST(Address, ShapeAndChecksumPerCurve) {
  // Coordinates with leading zero bytes still hash as 32 bytes each.
  const std::array<uint8_t, 32> coords[] = {Filled(0x00, 0x01), Filled(0xff, 0xee),
                                            Filled(0x00, 0x00), Filled(0x7f, 0x80)};
  for (const auto& x : coords) {
    for (const auto& y : coords) {
      for (const char* curve : {"P-256", "SM2-P-256"}) {
        bool gm = std::string_view(curve) == "SM2-P-256";
        auto address = GetAddressFromPublicKey(curve, x, y);
        ASSERT_TRUE(address.has_value());
        // The version byte fixes the length range. 58^33 lies between 2 * 2^192 and 3 * 2^192, so
        // version 2 may need 33 or 34 digits, while version 1 stays below it with 33.
        if (gm) {
          EXPECT_TRUE(address->size() == 33 || address->size() == 34) << *address;
        } else {
          EXPECT_EQ(address->size(), 33u);
        }
        auto raw = Base58Decode(*address);
        ASSERT_TRUE(raw.has_value());
        ASSERT_EQ(raw->size(), 25u);
        EXPECT_EQ((*raw)[0], gm ? 2 : 1);
        std::string point = "\x04" + std::string(AsText(x)) + std::string(AsText(y));
        Suite suite = gm ? Suite::kGm : Suite::kXchain;
        EXPECT_EQ(raw->substr(1, 20),
                  std::string(AsText(Ripemd160(AsText(SuiteHash(suite, point))))));
        std::string body = raw->substr(0, 21);
        Digest32 check = gm ? Sm3(body) : Sha256(AsText(Sha256(body)));
        EXPECT_EQ(raw->substr(21), std::string(AsText(check)).substr(0, 4));
      }
    }
  }
}

TEST(Address, UnknownCurve) {
  // Names are matched exactly: a lower-case "p-256" is as unknown as a curve that is not
  // supported.
  for (const char* curve : {"p-256", "", "secp256k1"}) {
    auto address = GetAddressFromPublicKey(curve, Filled(1, 1), Filled(2, 2));
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(address.error().text(),
              "This cryptography[" + std::string(curve) + "] has not been supported yet.");
  }
}

}  // namespace
}  // namespace crypto::account
