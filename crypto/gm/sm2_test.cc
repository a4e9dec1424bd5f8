/*
 * Signs with both SM2 signers and checks the results with two verifiers, VerifySm2 and OpenSSL's,
 * so that the signing code is not judged by its own arithmetic alone. OpenSSL's verifier is used
 * for 32-byte digests; the other lengths rest on VerifySm2. Further tests pin the error texts both
 * signers give for unusable keys, and separate a signature that fails the check (false) from a
 * public point off the curve (an error).
 */
#include "crypto/gm/sm2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/account/jsonkey.h"
#include "crypto/private_key_impl.h"
#include "crypto/sign/der.h"
#include "crypto/test_support.h"

namespace crypto::gm {
namespace {

// A fixed SM2 key pair made by OpenSSL's own key generation.
const char kSm2Priv[] =
    R"({"Curvname":"SM2-P-256","X":27245270686025795434523777346649521312074514059222047829026018503784908441318,)"
    R"("Y":16210160337720829354194807826480316865213597793873953322147290091550843929577,)"
    R"("D":11853655999897769709227119219317067769672952546090098200264782267916099122082})";
// The group order n minus 1. SM2 signing needs the inverse of 1 + D, and for this D the sum is n,
// so 0 mod n, which has none.
const char kOrderMinus1[] =
    "115792089210356248756420345214020892766061623724957744567843809356293439045922";

PrivateKey Key(std::string_view json) { return account::DecodeKeyJson(json).value(); }

// OpenSSL's SM2 verifier, which also takes 32 given bytes as e: a second,
// independent check for the digests it accepts.
bool OpenSslVerify(const PrivateKey& key, const std::string& digest, const std::string& der) {
  return test_support::OpenSslVerify("SM2", "SM2", test_support::Point(key), digest, der);
}

bool Verify(const PrivateKey& key, const std::string& digest, const std::string& der) {
  return VerifySm2(*key.impl().x, *key.impl().y, digest, der).value();
}

TEST(Sm2, BothSignersSatisfyTheVerificationEquation) {
  PrivateKey key = Key(kSm2Priv);
  using Signer = common::Result<std::string> (*)(const PrivateKey&, std::string_view);
  for (Signer sign : {Signer(SignSm2), Signer(SignSm2WithEquation)}) {
    // As a number, 32 bytes of 0xff exceed n, so this digest also covers the reduction of e mod n.
    for (const std::string& digest : {std::string(32, '\x01'), std::string(32, '\xff')}) {
      auto a = sign(key, digest);
      auto b = sign(key, digest);
      ASSERT_TRUE(a.has_value() && b.has_value()) << a.error().text();
      // A signature depends on a fresh nonce, so two over the same digest differ.
      EXPECT_NE(*a, *b);
      EXPECT_TRUE(Verify(key, digest, *a));
      EXPECT_TRUE(Verify(key, digest, *b));
      EXPECT_TRUE(OpenSslVerify(key, digest, *a));
      std::string other = digest;
      other[31] ^= 1;
      EXPECT_FALSE(Verify(key, other, *a));
      EXPECT_FALSE(OpenSslVerify(key, other, *a));
    }
  }
}

TEST(Sm2, OtherDigestLengthsAreSignedAsTheirWholeValue) {
  PrivateKey key = Key(kSm2Priv);
  for (size_t len : {0u, 1u, 20u, 31u, 33u, 48u, 64u}) {
    std::string digest(len, '\x9c');
    auto sig = SignSm2(key, digest);
    ASSERT_TRUE(sig.has_value()) << len << ": " << sig.error().text();
    EXPECT_TRUE(Verify(key, digest, *sig)) << len;
    // For len 0, len - 1 would wrap and substr would return the same empty digest, which verifies.
    // For len 33 the shortened digest is the first 32 bytes, so a signer and verifier that cut e
    // to 32 bytes would fail here.
    if (len > 0) {
      EXPECT_FALSE(Verify(key, digest.substr(0, len - 1), *sig)) << len;
    }
  }
}

TEST(Sm2, KeyChecks) {
  struct Case {
    std::string json;
    std::string error;
  };
  // A missing Y is reported as an unsupported curve. The rows with D absent, 0 or n - 1 use (1,
  // 1), a point off the curve, and still expect the error about D.
  const std::vector<Case> cases = {
      {R"({"Curvname":"P-256","X":1,"Y":1,"D":5})",
       "This cryptography curve[P-256] has not been supported yet."},
      {R"({"Curvname":"SM2-P-256","X":1,"D":5})",
       "This cryptography curve[SM2-P-256] has not been supported yet."},
      {R"({"Curvname":"SM2-P-256","X":1,"Y":1})", "Param D cannot be nil."},
      {R"({"Curvname":"SM2-P-256","X":1,"Y":1,"D":0})", "Param D is out of range."},
      {std::string(R"({"Curvname":"SM2-P-256","X":1,"Y":1,"D":)") + kOrderMinus1 + "}",
       "Param D is out of range."},
  };
  for (const Case& c : cases) {
    for (auto sign : {SignSm2, SignSm2WithEquation}) {
      auto sig = sign(Key(c.json), std::string(32, '\x01'));
      ASSERT_FALSE(sig.has_value()) << c.json;
      EXPECT_EQ(sig.error().text(), c.error) << c.json;
    }
  }
}

TEST(Sm2, VerifyRejects) {
  PrivateKey key = Key(kSm2Priv);
  const std::string digest(32, '\x42');
  std::string der = SignSm2(key, digest).value();
  auto raw = sign::DecodeDerSignature(der).value();
  // The raw big-endian bytes of n, not hex text; valid r and s lie in 1 to n - 1.
  const std::string n_hex =
      "\xff\xff\xff\xfe\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
      "\x72\x03\xdf\x6b\x21\xc6\x05\x2b\x53\xbb\xf4\x09\x39\xd5\x41\x23";
  // The swapped pair keeps both halves in range, so only the equation can refuse it. The others
  // have s = n, r = n, r = 0, a DER cut by one byte, and no bytes.
  const std::vector<std::string> bad = {
      sign::EncodeDerSignature(raw.s, raw.r), sign::EncodeDerSignature(raw.r, n_hex),
      sign::EncodeDerSignature(n_hex, raw.s), sign::EncodeDerSignature(std::string(1, '\0'), raw.s),
      der.substr(0, der.size() - 1),          "",
  };
  for (const std::string& b : bad) EXPECT_FALSE(Verify(key, digest, b));
  // A point that is not on the curve is an error, not a failed check.
  std::array<uint8_t, 32> one{};
  one[31] = 1;
  EXPECT_FALSE(VerifySm2(one, one, digest, der).has_value());
}

}  // namespace
}  // namespace crypto::gm
