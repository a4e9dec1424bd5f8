/*
 * Tests P-256 signing and verification on raw digests. Keys are decoded from JSON text, signed
 * with SignEcdsaP256, and the result is checked both by VerifyEcdsaP256 and by an OpenSSL helper
 * that does not go through PublicKey. The remaining tests cover the DER padding of r, the order of
 * the key checks, and the difference between an unusable point and a bad signature.
 */
#include "crypto/sign/ecdsa.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "crypto/account/jsonkey.h"
#include "crypto/private_key_impl.h"
#include "crypto/sign/der.h"
#include "crypto/test_support.h"

namespace crypto::sign {
namespace {

// Decoding does not check that the point is on the curve: X = 1, Y = 1 gets through, which
// KeyChecks relies on.
PrivateKey Key(std::string_view json) { return account::DecodeKeyJson(json).value(); }

// A fixed P-256 key pair made by OpenSSL's own key generation.
const char kP256Priv[] =
    R"({"Curvname":"P-256","X":29655640710081393415255472484950628330455684756847016439321033885873698644890,"Y":15541046099057198779004258924592889948787084193776986729565247347327447837670,"D":72174185732840723262027172973284283588351665777062129605298710753376275532935})";

bool OpenSslVerify(const std::string& point, const std::string& digest, const std::string& der) {
  return test_support::OpenSslVerify("EC", "prime256v1", point, digest, der);
}

using test_support::Point;

TEST(EcdsaP256, SignaturesVerifyIndependentlyAndDiffer) {
  PrivateKey key = Key(kP256Priv);
  // The lengths cover a digest as long as the order, a shorter one and a longer one. The 32 bytes
  // of 0xff form a number above the order, which has to be reduced.
  for (const std::string& digest : {std::string(32, '\x01'), std::string(32, '\xff'),
                                    std::string(20, '\x33'), std::string(64, '\x44')}) {
    auto a = SignEcdsaP256(key, digest);
    auto b = SignEcdsaP256(key, digest);
    ASSERT_TRUE(a.has_value() && b.has_value()) << a.error().text();
    // ECDSA_do_sign draws a fresh random nonce per call, so signing the same digest twice gives
    // different bytes.
    EXPECT_NE(*a, *b);
    EXPECT_LE(a->size(), 72u);
    EXPECT_TRUE(OpenSslVerify(Point(key), digest, *a)) << digest.size();
    EXPECT_TRUE(OpenSslVerify(Point(key), digest, *b)) << digest.size();
    EXPECT_TRUE(VerifyEcdsaP256(*key.impl().x, *key.impl().y, digest, *a).value());
    std::string other = digest;
    // The first byte is within the leftmost 256 bits, so the change matters for the 64-byte digest
    // as well.
    other[0] ^= 1;
    EXPECT_FALSE(OpenSslVerify(Point(key), other, *a));
    EXPECT_FALSE(VerifyEcdsaP256(*key.impl().x, *key.impl().y, other, *a).value());
  }
  // Beyond 32 bytes only the leftmost 256 bits count.
  std::string long_digest(40, '\x21');
  auto sig = SignEcdsaP256(key, long_digest);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(OpenSslVerify(Point(key), long_digest.substr(0, 32), *sig));
}

TEST(EcdsaP256, HighBitIntegersTakeALeadingZero) {
  PrivateKey key = Key(kP256Priv);
  const std::string digest(32, '\x07');
  bool seen_padded = false, seen_plain = false;
  // The top bit of r is set in about half of all signatures. The loop stops once both kinds have
  // appeared; missing one of them in 64 tries has a chance of about 2^-63.
  for (int i = 0; i < 64 && !(seen_padded && seen_plain); ++i) {
    std::string der = SignEcdsaP256(key, digest).value();
    auto raw = DecodeDerSignature(der).value();
    ASSERT_EQ(size_t(uint8_t(der[1])) + 2, der.size());
    bool r_high = (uint8_t(raw.r[0]) & 0x80) != 0;
    // The bytes are 30, outer length, 02, length of r, then r itself, so der[3] is the length and
    // der[4] the first byte, which is 00 when r is padded.
    size_t r_len = uint8_t(der[3]);
    EXPECT_EQ(r_len, raw.r.size() + (r_high ? 1 : 0));
    if (r_high) {
      EXPECT_EQ(der[4], '\0');
    }
    (r_high ? seen_padded : seen_plain) = true;
    EXPECT_TRUE(OpenSslVerify(Point(key), digest, der));
  }
  EXPECT_TRUE(seen_padded && seen_plain);
}

TEST(EcdsaP256, KeyChecks) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::string curve_p256 = "This cryptography curve[P-256] has not been supported yet.";
  // Follows the order of the checks: curve with X and Y, then the presence of D, then its range. A
  // missing X or Y is reported with the curve message even for P-256. The last D is the group
  // order itself, one above the largest accepted value.
  const std::vector<Case> cases = {
      {R"({"Curvname":"P-256","X":1,"D":5})", curve_p256},
      {R"({"Curvname":"P-256","Y":1,"D":5})", curve_p256},
      {R"({"Curvname":"P-256","D":5})", curve_p256},
      {R"({"Curvname":"SM2-P-256","X":1,"Y":1,"D":5})",
       "This cryptography curve[SM2-P-256] has not been supported yet."},
      {R"({"X":1,"Y":1,"D":5})", "This cryptography curve[] has not been supported yet."},
      // The curve is checked before D.
      {R"({"Curvname":"P-384","X":1,"Y":1})",
       "This cryptography curve[P-384] has not been supported yet."},
      {R"({"Curvname":"P-256","X":1,"Y":1})", "Param D cannot be nil."},
      {R"({"Curvname":"P-256","X":1,"Y":1,"D":null})", "Param D cannot be nil."},
      {R"({"Curvname":"P-256","X":1,"Y":1,"D":0})", "Param D is out of range."},
      {R"({"Curvname":"P-256","X":1,"Y":1,"D":115792089210356248762697446949407573529996955224135760342422259061068512044369})",
       "Param D is out of range."},
  };
  for (const Case& c : cases) {
    auto sig = SignEcdsaP256(Key(c.json), std::string(32, '\x01'));
    ASSERT_FALSE(sig.has_value()) << c.json;
    EXPECT_EQ(sig.error().text(), c.error) << c.json;
  }
  // X and Y are not checked against D: signing uses D alone.
  auto sig = SignEcdsaP256(Key(R"({"Curvname":"P-256","X":1,"Y":1,"D":5})"), std::string(32, 'a'));
  EXPECT_TRUE(sig.has_value());
}

TEST(EcdsaP256, VerifyRejectsPointsOffTheCurveAndBadSignatures) {
  std::array<uint8_t, 32> one{};
  one[31] = 1;
  // The signature is well-formed DER with r = s = 1, so the point (1, 1) is what fails. That is an
  // error, not a verdict of false.
  auto off = VerifyEcdsaP256(one, one, std::string(32, 'a'),
                             std::string("\x30\x06\x02\x01\x01\x02\x01\x01", 8));
  EXPECT_FALSE(off.has_value());
  PrivateKey key = Key(kP256Priv);
  // Here the key is good, so each malformed signature must give a verdict of false without an
  // error. The second string needs its explicit length because of the zero byte. In the last, the
  // outer length 0x30 means 48, and 48 + 2 is not 72.
  for (const std::string& der :
       {std::string(), std::string("\x30\x00", 2), std::string(72, '\x30')}) {
    auto r = VerifyEcdsaP256(*key.impl().x, *key.impl().y, std::string(32, 'a'), der);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
  }
}

}  // namespace
}  // namespace crypto::sign
