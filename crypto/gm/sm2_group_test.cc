/*
 * Checks key derivation, signing and verification of the gm suite against published values and
 * against two other implementations, OpenSSL and Botan. With a fixed nonce, whole signatures are
 * compared byte for byte; with random nonces, the implementations verify one another's output
 * instead. Further tests aim at scalars, points and signatures on the borders of their ranges, and
 * pin the error texts for refused signing scalars and public points. Hex constants enter through
 * B32 and digests travel as raw byte strings, both in big-endian order.
 */
#include "crypto/gm/sm2_group.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "crypto/account/account.h"
#include "crypto/account/address.h"
#include "crypto/account/jsonkey.h"
#include "crypto/ec_internal.h"
#include "crypto/gm/sm2.h"
#include "crypto/gm/testing/sm2_botan_reference.h"
#include "crypto/hash.h"
#include "crypto/sign/der.h"
#include "crypto/test_support.h"

namespace crypto::gm {
namespace {

// The loop reads 64 digits whatever the length of hex, so the caller must pass at least that many.
// The high digit comes first: "1F" gives 1 * 16 + 15 = 31.
Bytes32 B32(std::string_view hex) {
  Bytes32 out{};
  for (size_t i = 0; i < 32; ++i) {
    out[i] =
        uint8_t(common::HexDigitValue(hex[2 * i]) * 16 + common::HexDigitValue(hex[2 * i + 1]));
  }
  return out;
}

std::string Bytes(const Bytes32& b) { return std::string(b.begin(), b.end()); }

// n = 0 gives an empty string, which the random test below asks for when i is 0, 70 or 140.
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0) RAND_bytes(reinterpret_cast<uint8_t*>(out.data()), int(n));
  return out;
}

// The group order n. The scalars below that end in 54122 and 54121 are n - 1 and n - 2.
const char kOrder[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";
// The field prime p, the smallest value that is too large for a coordinate. It is greater than n,
// so an x coordinate may need reducing mod n.
const char kPrime[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";

// The signature example over the recommended curve in the standard's parameter part: user
// identifier "1234567812345678", message "message digest".
struct Published {
  // d is the private scalar, (x, y) its point, za the hash over identifier, curve and key, e the
  // hash that gets signed, k the nonce and (r, s) the resulting signature.
  const char* d = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
  const char* x = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020";
  const char* y = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";
  const char* za = "B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3";
  const char* e = "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640";
  const char* k = "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21";
  const char* r = "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3";
  const char* s = "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA";
};

TEST(Sm2Group, PublishedExample) {
  const Published v;
  Bytes32 x, y;
  ASSERT_TRUE(PublicPointOf(B32(v.d), x, y));
  EXPECT_EQ(x, B32(v.x));
  EXPECT_EQ(y, B32(v.y));

  // e = SM3(Z || M), Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA): the example's e
  // is the digest this system hands to the signer.
  const std::string curve_ab_g =
      Bytes(B32("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC")) +
      Bytes(B32("28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93")) +
      Bytes(B32("32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7")) +
      Bytes(B32("BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"));
  // The prefix 0x0080 is the identifier's length in bits: 16 characters * 8 = 128. The explicit
  // count of 2 is needed because the literal starts with a zero byte, at which a plain C string
  // would end.
  const auto za =
      Sm3(std::string("\x00\x80", 2) + "1234567812345678" + curve_ab_g + Bytes(x) + Bytes(y));
  EXPECT_EQ(Bytes(za), Bytes(B32(v.za)));
  const auto e = Sm3(Bytes(za) + "message digest");
  EXPECT_EQ(Bytes(e), Bytes(B32(v.e)));

  // Signing is deterministic once k is fixed, so the DER output must match the published r and s
  // exactly, and Botan given the same k must produce the same bytes.
  auto der = SignDigestWithNonce(B32(v.d), Bytes(B32(v.e)), B32(v.k));
  ASSERT_TRUE(der) << der.error().text();
  EXPECT_EQ(*der, sign::EncodeDerSignature(Bytes(B32(v.r)), Bytes(B32(v.s))));
  EXPECT_EQ(SignDigestWithBotanAndNonce(B32(v.d), Bytes(B32(v.e)), B32(v.k)).value(), *der);
  Bytes32 bx, by;
  ASSERT_TRUE(PublicPointOfWithBotan(B32(v.d), bx, by));
  EXPECT_EQ(bx, x);
  EXPECT_EQ(by, y);
  auto point = Sm2Point::From(x, y);
  ASSERT_TRUE(point);
  EXPECT_TRUE((*point)->Verify(Bytes(B32(v.e)), *der).value());
  EXPECT_TRUE(BotanSm2Verifier::From(x, y).value()->Verify(Bytes(B32(v.e)), *der).value());
  EXPECT_TRUE(VerifySm2WithOpenSsl(x, y, Bytes(B32(v.e)), *der).value());
}

// Scalars whose digits hit the table's edges (zero digits, all digits 15, the top of the
// range): the same D·G as OpenSSL's and Botan's.
TEST(Sm2Group, EdgeScalarsGiveTheSamePointAsOpenSsl) {
  const internal::Curve& curve = internal::CurveOf(Suite::kGm);
  internal::BnCtxPtr ctx(BN_CTX_new());
  // The last two scalars are n - 2 and n - 1. (n - 1)·G is -G, which has the same x as G and
  // differs only in y, so comparing x alone would not tell 1 from n - 1.
  for (const char* hex : {
           "0000000000000000000000000000000000000000000000000000000000000001",
           "0000000000000000000000000000000000000000000000000000000000000002",
           "000000000000000000000000000000000000000000000000000000000000000F",
           "0000000000000000000000000000000000000000000000000000000000000010",
           "1000000000000000000000000000000000000000000000000000000000000000",
           "0FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
           "F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F00000000000000000000000000000000F",
           "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54121",
           "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122",
       }) {
    SCOPED_TRACE(hex);
    const Bytes32 d = B32(hex);
    internal::BnPtr bn = internal::BnFromBytes(d.data(), 32);
    Bytes32 x, y, ox, oy, bx, by;
    ASSERT_TRUE(PublicPointOf(d, x, y));
    ASSERT_TRUE(internal::MultiplyBase(curve, bn.get(), ctx.get(), ox, oy));
    ASSERT_TRUE(PublicPointOfWithBotan(d, bx, by));
    EXPECT_EQ(x, ox);
    EXPECT_EQ(y, oy);
    EXPECT_EQ(x, bx);
    EXPECT_EQ(y, by);
  }
}

// Keys from random seeds, derived as an account is, and digests of random bytes: the
// constant-time code, Botan and OpenSSL agree on every public key and address, and each
// verifies the others' signatures.
TEST(Sm2Group, AgreesWithOpenSsl) {
  const internal::Curve& curve = internal::CurveOf(Suite::kGm);
  internal::BnCtxPtr ctx(BN_CTX_new());
  for (int i = 0; i < 150; ++i) {
    SCOPED_TRACE(i);
    auto kp = account::GenerateKeyBySeed(Suite::kGm, RandomBytes(account::kAccountSeedLen));
    ASSERT_TRUE(kp);
    internal::BnPtr d = internal::BnFromBytes(kp->d.data(), 32);
    Bytes32 ox, oy;
    ASSERT_TRUE(internal::MultiplyBase(curve, d.get(), ctx.get(), ox, oy));
    EXPECT_EQ(kp->x, ox);
    EXPECT_EQ(kp->y, oy);
    Bytes32 bx, by;
    ASSERT_TRUE(PublicPointOfWithBotan(kp->d, bx, by));
    EXPECT_EQ(kp->x, bx);
    EXPECT_EQ(kp->y, by);
    EXPECT_EQ(account::GetAddressFromPublicKey("SM2-P-256", kp->x, kp->y).value(),
              account::GetAddressFromPublicKey("SM2-P-256", ox, oy).value());

    // SignSm2 takes a PrivateKey rather than raw bytes, so D passes through the account's JSON
    // form, with the point that OpenSSL computed as its public half.
    PrivateKey key = account::DecodeKeyJson(
                         account::GetEcdsaPrivateKeyJsonFormat("SM2-P-256", ox, oy, kp->d).view())
                         .value();
    // Every fifth round uses i % 70 bytes, that is 0, 5, 10 and so on up to 65, and never 32. The
    // other 120 rounds use 32 bytes. SignSm2WithOpenSsl picks its signer by this length, so both
    // of its paths are run.
    const std::string digest = RandomBytes(i % 5 == 0 ? size_t(i % 70) : 32);
    // The digest is read whole as an integer, so the extra byte turns e into 256 * e + 120. Even
    // the empty digest changes, from 0 to 120.
    std::string other = digest + "x";
    auto ours = SignSm2(key, digest);
    auto theirs = SignSm2WithOpenSsl(key, digest);
    auto botans = SignDigestWithBotan(kp->d, digest);
    ASSERT_TRUE(ours && theirs && botans);
    EXPECT_TRUE(VerifySm2WithOpenSsl(ox, oy, digest, *ours).value());
    EXPECT_TRUE(VerifySm2WithOpenSsl(ox, oy, digest, *botans).value());
    EXPECT_TRUE(VerifySm2(ox, oy, digest, *theirs).value());
    EXPECT_TRUE(VerifySm2(ox, oy, digest, *botans).value());
    EXPECT_TRUE(VerifySm2(ox, oy, digest, *ours).value());
    EXPECT_FALSE(VerifySm2(ox, oy, other, *ours).value());
    EXPECT_FALSE(VerifySm2(ox, oy, other, *theirs).value());
    auto point = Sm2Point::From(ox, oy).value();
    auto botan = BotanSm2Verifier::From(ox, oy).value();
    EXPECT_TRUE(botan->Verify(digest, *ours).value());
    EXPECT_FALSE(botan->Verify(other, *ours).value());
    // One bit of r or s flipped: the verifiers give the same answer (in practice, false).
    auto raw = sign::DecodeDerSignature(*ours).value();
    // A reference, so the flip lands in raw itself. Even rounds change r and odd rounds s; round
    // 45, for example, flips bit 5 of byte 13 in a 32-byte s. The index is taken modulo the actual
    // size because a half may be shorter than 32 bytes.
    std::string& half = i % 2 == 0 ? raw.r : raw.s;
    half[size_t(i) % half.size()] ^= char(1 << (i % 8));
    const std::string bad = sign::EncodeDerSignature(raw.r, raw.s);
    const bool verdict = VerifySm2WithOpenSsl(ox, oy, digest, bad).value();
    EXPECT_FALSE(verdict);
    EXPECT_EQ(point->Verify(digest, bad).value(), verdict);
    EXPECT_EQ(botan->Verify(digest, bad).value(), verdict);
    // Limited to the 32-byte digests, the length of an SM3 hash, at which OpenSSL's own SM2 takes
    // the bytes as e.
    if (digest.size() == 32) {
      EXPECT_TRUE(
          test_support::OpenSslVerify("SM2", "SM2", test_support::Point(key), digest, *ours));
    }
  }
}

// With P = G (D = 1) the verification's walk meets its special cases: s = 37 and t = 5 add 5G
// to 5G (the doubling case) before 32G, so e is chosen to make r = n - 32 a valid signature
// of 42G; s = 5 and t = n - 5 add 5G to -5G, the point at infinity, and nothing after it.
TEST(Sm2Group, VerificationWalkMeetsEqualAndOppositePoints) {
  const internal::Curve& curve = internal::CurveOf(Suite::kGm);
  internal::BnCtxPtr ctx(BN_CTX_new());
  // The braces zero only the first array; x and y are filled by PublicPointOf. Setting the last
  // byte makes the big-endian number 1.
  Bytes32 one{}, x, y;
  one[31] = 1;
  ASSERT_TRUE(PublicPointOf(one, x, y));
  auto point = Sm2Point::From(x, y).value();
  auto botan = BotanSm2Verifier::From(x, y).value();
  // Pads to a fixed 32 bytes, so that leading zeros are kept. The values passed in are below n and
  // therefore fit.
  auto bytes = [](const BIGNUM* v) {
    Bytes32 out;
    BN_bn2binpad(v, out.data(), 32);
    return out;
  };
  internal::BnPtr r(BN_new()), e(BN_new()), gx(BN_new());
  // The doubling case: a valid signature.
  Bytes32 k42{}, x42, y42;
  k42[31] = 42;
  ASSERT_TRUE(PublicPointOf(k42, x42, y42));
  BN_bin2bn(x42.data(), 32, gx.get());
  BN_copy(r.get(), curve.order);
  // r + s = n - 32 + 37 = n + 5, so t = 5. As P = G, the sum is (37 + 5)·G = 42G, the point
  // computed above.
  BN_sub_word(r.get(), 32);
  // The subtraction is done mod n so that e is not negative: the conversion to bytes writes the
  // magnitude and would lose a sign.
  BN_mod_sub(e.get(), r.get(), gx.get(), curve.order, ctx.get());  // e = r - x(42G)
  const std::string digest = Bytes(bytes(e.get()));
  const std::string valid = sign::EncodeDerSignature(Bytes(bytes(r.get())), std::string(1, '\x25'));
  EXPECT_TRUE(VerifySm2WithOpenSsl(x, y, digest, valid).value());
  EXPECT_TRUE(point->Verify(digest, valid).value());
  EXPECT_TRUE(botan->Verify(digest, valid).value());
  // The point at infinity: no signature.
  BN_copy(r.get(), curve.order);
  // r + s = n - 10 + 5, so t = n - 5, which is not 0 and passes that check. Only the sum (5 + n -
  // 5)·G = n·G shows that there is no point to take x from.
  BN_sub_word(r.get(), 10);
  const std::string at_infinity =
      sign::EncodeDerSignature(Bytes(bytes(r.get())), std::string(1, '\x05'));
  EXPECT_FALSE(VerifySm2WithOpenSsl(x, y, digest, at_infinity).value());
  EXPECT_FALSE(point->Verify(digest, at_infinity).value());
  EXPECT_FALSE(botan->Verify(digest, at_infinity).value());
}

TEST(Sm2Group, RefusesScalarsOutOfRange) {
  const std::string n_minus_1 = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122";
  // 64 digits F make 2^256 - 1, the largest value 32 bytes can hold and well above n.
  const std::string zero(64, '0'), ones(64, 'F');
  const std::string digest(32, '\x42');
  Bytes32 x, y;
  // D·G takes [1, n - 1]; the signature [1, n - 2], since 1 + D must be invertible.
  for (const std::string& d : {zero, std::string(kOrder), ones}) {
    EXPECT_FALSE(PublicPointOf(B32(d), x, y)) << d;
  }
  // n - 1 separates the two ranges: it has a public point, but for signing 1 + D would be n, which
  // is 0 mod n.
  EXPECT_TRUE(PublicPointOf(B32(n_minus_1), x, y));
  for (const std::string& d : {zero, n_minus_1, std::string(kOrder), ones}) {
    auto sig = SignDigest(B32(d), digest);
    ASSERT_FALSE(sig) << d;
    EXPECT_EQ(sig.error().text(), "Param D is out of range.");
  }
  // The largest D that can sign: 1 + D is n - 1, or -1 mod n, which is its own inverse.
  const Bytes32 n_minus_2 = B32("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54121");
  ASSERT_TRUE(PublicPointOf(n_minus_2, x, y));
  auto sig = SignDigest(n_minus_2, digest);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(VerifySm2WithOpenSsl(x, y, digest, *sig).value());
  const Published v;
  // D is valid here, so the refusal can only come from k.
  for (const std::string& k : {zero, std::string(kOrder), ones}) {
    EXPECT_FALSE(SignDigestWithNonce(B32(v.d), digest, B32(k))) << k;
  }
}

TEST(Sm2Group, RefusesPointsAndSignaturesOutOfRange) {
  const Published v;
  const Bytes32 x = B32(v.x), y = B32(v.y);
  Bytes32 y_off = y;
  // The published y ends in 0x13, so this gives y - 1. For a given x only y and p - y are on the
  // curve, and y - 1 is neither.
  y_off[31] ^= 1;
  Bytes32 ones, zero{};
  ones.fill(0xff);
  // (0, 0) satisfies the range check but not the curve equation, as b is not 0. The pairs with p
  // or all ones hold a coordinate that is not below p.
  for (const auto& [px, py] : std::vector<std::pair<Bytes32, Bytes32>>{
           {x, y_off}, {zero, zero}, {B32(kPrime), y}, {x, B32(kPrime)}, {ones, y}, {x, ones}}) {
    auto point = Sm2Point::From(px, py);
    ASSERT_FALSE(point);
    EXPECT_EQ(point.error().text(), "the public key is not a point of curve SM2-P-256");
    auto botan = BotanSm2Verifier::From(px, py);
    ASSERT_FALSE(botan);
    EXPECT_EQ(botan.error().text(), "the public key is not a point of curve SM2-P-256");
  }

  auto point = Sm2Point::From(x, y).value();
  auto botan = BotanSm2Verifier::From(x, y).value();
  const std::string e = Bytes(B32(v.e));
  const std::string r = Bytes(B32(v.r)), s = Bytes(B32(v.s)), n = Bytes(B32(kOrder));
  // The unchanged signature must pass first, so that the refusals below are due to what was
  // altered and not to the key or digest.
  ASSERT_TRUE(point->Verify(e, sign::EncodeDerSignature(r, s)).value());
  // n - r, so that r + s = n and t = 0.
  std::string n_minus_r(32, '\0');
  {
    // Subtracts byte by byte from the low end. The last bytes are 0x23 - 0xB3 = -144, stored as
    // 112 with a borrow of 1; the next are 0x41 - 0x20 - 1 = 32 without one. As r is below n, no
    // borrow is left at the end.
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
      int diff = int(uint8_t(n[size_t(i)])) - int(uint8_t(r[size_t(i)])) - borrow;
      borrow = diff < 0;
      n_minus_r[size_t(i)] = char(diff + (borrow ? 256 : 0));
    }
  }
  // The swapped pair stays in range and keeps the same t, so only the final comparison can refuse
  // it. A 33-byte r would not fit the 32-byte buffers in Sm2Point::Verify. The last entry is an
  // empty DER sequence, without the two integers.
  for (const std::string& der : {
           sign::EncodeDerSignature(std::string(1, '\0'), s),
           sign::EncodeDerSignature(r, std::string(1, '\0')),
           sign::EncodeDerSignature(n, s),
           sign::EncodeDerSignature(r, n),
           sign::EncodeDerSignature(std::string(33, '\xff'), s),
           sign::EncodeDerSignature(r, n_minus_r),
           sign::EncodeDerSignature(s, r),
           std::string("\x30\x00", 2),
       }) {
    EXPECT_FALSE(point->Verify(e, der).value()) << common::Hex(der);
    EXPECT_FALSE(botan->Verify(e, der).value()) << common::Hex(der);
  }
}

}  // namespace
}  // namespace crypto::gm
