/*
 * Checks PublicKey's two ways of verifying a P-256 signature, through a prepared EC_KEY and
 * through the key's own table, against OpenSSL's verdicts and against published signatures. Random
 * keys are turned into key JSON text, read back with FromJson and given a table, then both forms
 * of the key judge the same valid, altered and out-of-range signatures. Further tests feed
 * FromJson coordinates at or above the field prime, and compare addresses and verdicts with the
 * client functions for both suites. The BIGNUMs here are raw pointers, so each test frees what it
 * creates.
 */
#include "crypto/public_key.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/crypto_client.h"
#include "crypto/hash.h"
#include "crypto/sign/der.h"

namespace crypto {
namespace {

// Big-endian without leading zeros, sized by BN_num_bytes. Zero takes no bytes and gives an empty
// string.
std::string Bytes(const BIGNUM* b) {
  std::string out(static_cast<size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// BN_bn2dec returns text allocated by OpenSSL, so it is copied and then released with
// OPENSSL_free, not with delete or free.
std::string Dec(const BIGNUM* b) {
  char* s = BN_bn2dec(b);
  std::string out(s);
  OPENSSL_free(s);
  return out;
}

// Writes the coordinates as bare decimal numbers, not as quoted strings, and leaves D out: x = 1
// and y = 2 on P-256 give {"Curvname":"P-256","X":1,"Y":2}.
std::string KeyJson(const char* curve, const BIGNUM* x, const BIGNUM* y) {
  return std::string(R"({"Curvname":")") + curve + R"(","X":)" + Dec(x) + R"(,"Y":)" + Dec(y) +
         "}";
}

// A P-256 key pair of OpenSSL's own making, its key text, and its signatures made by OpenSSL.
struct OpenSslKey {
  // Owned by the struct and freed in its destructor. The tests use each OpenSslKey in place and
  // never copy it, since a copy would hold the same pointer.
  EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
  std::string json;
  OpenSslKey() {
    EC_KEY_generate_key(key);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), x, y,
                                    nullptr);
    // Only the public point goes into the text. The private half stays in `key`, where Sign uses
    // it.
    json = KeyJson("P-256", x, y);
    BN_free(x);
    BN_free(y);
  }
  ~OpenSslKey() { EC_KEY_free(key); }
  // r and s of a signature of `digest`.
  std::pair<BIGNUM*, BIGNUM*> Sign(const std::string& digest) const {
    ECDSA_SIG* sig = ECDSA_do_sign(reinterpret_cast<const uint8_t*>(digest.data()),
                                   int(digest.size()), key);
    const BIGNUM *r, *s;
    ECDSA_SIG_get0(sig, &r, &s);
    // ECDSA_SIG_get0 only lends r and s, which die with `sig`, so the pair holds duplicates. The
    // caller must free both.
    std::pair<BIGNUM*, BIGNUM*> out{BN_dup(r), BN_dup(s)};
    ECDSA_SIG_free(sig);
    return out;
  }
  bool OpenSslVerifies(const std::string& digest, const std::string& der) const {
    // ECDSA_verify returns 0 for a wrong signature and -1 for an error such as malformed DER.
    // Comparing with 1 turns both into false, which is also how PublicKey::Verify answers bad DER.
    return ECDSA_verify(0, reinterpret_cast<const uint8_t*>(digest.data()), int(digest.size()),
                        reinterpret_cast<const uint8_t*>(der.data()), int(der.size()), key) == 1;
  }
};

// The key's own table must judge every signature as OpenSSL does: valid ones, the other valid
// form (n - s), and signatures with r or s out of range, altered, or of another digest or key.
TEST(PublicKey, VerificationWithTheTableAgreesWithOpenSsl) {
  // The order belongs to the key's group, so the key must outlive every use of it.
  const OpenSslKey order_key;
  const BIGNUM* n = EC_GROUP_get0_order(EC_KEY_get0_group(order_key.key));
  for (int round = 0; round < 4; ++round) {
    OpenSslKey signer, other;
    auto plain = PublicKey::FromJson(signer.json);
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    auto table = plain->WithTable();
    ASSERT_TRUE(table.has_value()) << table.error().text();
    ASSERT_TRUE(table->has_table());
    // WithTable builds a separate key and leaves the one it was called on without a table, so the
    // two code paths can be compared side by side.
    ASSERT_FALSE(plain->has_table());
    EXPECT_EQ(table->address(), plain->address());

    // 32 bytes is as long as the order, 20 is shorter and used whole, and of 48 only the first 32
    // count. The table path cuts the digest itself, so each length needs checking against OpenSSL.
    for (size_t size : {32u, 20u, 48u}) {
      std::string digest(size, '\0');
      RAND_bytes(reinterpret_cast<uint8_t*>(digest.data()), int(size));
      std::string wrong = digest;
      // The changed bit is in the first byte, so it lies within the 32 bytes that count even for
      // the 48-byte digest. A change after byte 31 would leave the signature valid.
      wrong[0] = static_cast<char>(wrong[0] ^ 1);
      auto [r, s] = signer.Sign(digest);
      auto [r2, s2] = other.Sign(digest);
      // Scratch number shared by `plus`, n - s and r + n. Each use overwrites it, so its bytes are
      // copied out before the next one.
      BIGNUM* t = BN_new();
      auto der = [](const BIGNUM* a, const BIGNUM* b) {
        return sign::EncodeDerSignature(Bytes(a), Bytes(b));
      };
      auto plus = [&](const BIGNUM* a, int k) {
        BN_copy(t, a);
        BN_add_word(t, k);
        return Bytes(t);
      };
      // Replacing s by n - s negates both u1 and u2, so the sum becomes the negated point, which
      // has the same x coordinate. The signature therefore stays valid.
      BN_sub(t, n, s);
      const std::string n_minus_s = Bytes(t);
      struct Case {
        const char* what;
        std::string digest, der;
      };
      // An empty magnitude is encoded as the integer 0, which the DER decoder already refuses. The
      // values n and r + n are proper DER and get past it, so the range check has to stop them; r
      // + n leaves the same remainder modulo n as r and would otherwise pass for it.
      const std::vector<Case> cases = {
          {"valid", digest, der(r, s)},
          {"n - s", digest, sign::EncodeDerSignature(Bytes(r), n_minus_s)},
          {"other digest", wrong, der(r, s)},
          {"r + 1", digest, sign::EncodeDerSignature(plus(r, 1), Bytes(s))},
          {"s + 1", digest, sign::EncodeDerSignature(Bytes(r), plus(s, 1))},
          {"r and s swapped", digest, der(s, r)},
          {"r = 0", digest, sign::EncodeDerSignature("", Bytes(s))},
          {"s = 0", digest, sign::EncodeDerSignature(Bytes(r), "")},
          {"r = n", digest, sign::EncodeDerSignature(Bytes(n), Bytes(s))},
          {"s = n", digest, sign::EncodeDerSignature(Bytes(r), Bytes(n))},
          {"r + n", digest, sign::EncodeDerSignature(Bytes([&] { BN_add(t, r, n); return t; }()),
                                                     Bytes(s))},
          {"another key's", digest, der(r2, s2)},
          {"not DER", digest, der(r, s) + "x"},
      };
      for (const Case& c : cases) {
        // The expected verdict comes from OpenSSL and is not written into the table of cases, so
        // both paths are held to the same reference.
        const bool expected = signer.OpenSslVerifies(c.digest, c.der);
        EXPECT_EQ(plain->Verify(c.digest, c.der).value(), expected) << c.what << " " << size;
        EXPECT_EQ(table->Verify(c.digest, c.der).value(), expected) << c.what << " " << size;
      }
      // Agreement alone would also hold if all three said false, so the valid signature is
      // required to be true outright.
      EXPECT_TRUE(table->Verify(digest, der(r, s)).value()) << size;
      BN_free(t);
      for (BIGNUM* b : {r, s, r2, s2}) BN_free(b);
    }
  }
}

// Needs at least 64 hex digits and reads two per byte, most significant first: text starting with
// 60FE gives out[0] = 0x60 and out[1] = 0xFE.
std::array<uint8_t, 32> Hex32(const char* hex) {
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  }
  return out;
}

// The raw 32 bytes, not hex. Leading zero bytes stay in and are dropped later by
// EncodeDerSignature.
std::string Str(const std::array<uint8_t, 32>& b) { return std::string(b.begin(), b.end()); }

// The published P-256 signatures with SHA-256 of RFC 6979 (appendix A.2.5): with and without
// the table, each verifies under its message and not under the other one, nor with s altered.
TEST(PublicKey, PublishedP256SignaturesVerify) {
  auto plain = PublicKey::FromPoint(
      Suite::kXchain, Hex32("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"),
      Hex32("7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299"));
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  auto table = plain->WithTable();
  ASSERT_TRUE(table.has_value()) << table.error().text();
  struct Vector {
    const char* message;
    const char* r;
    const char* s;
  };
  const Vector vectors[] = {
      {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  for (const Vector& v : vectors) {
    const Digest32 own = Sha256(v.message);
    // Picks the message of the other vector. The std::string makes this a comparison of text; two
    // char pointers would be compared by address.
    const Digest32 other = Sha256(v.message == std::string("test") ? "sample" : "test");
    const std::string digest(own.begin(), own.end());
    const std::string wrong(other.begin(), other.end());
    const std::string der = sign::EncodeDerSignature(Str(Hex32(v.r)), Str(Hex32(v.s)));
    auto altered_s = Hex32(v.s);
    // Changes s by one, as the last byte is the lowest: A8 becomes A9 for "sample" and 83 becomes
    // 82 for "test". Both values stay in range, so the arithmetic has to reject them.
    altered_s[31] ^= 1;
    const std::string altered = sign::EncodeDerSignature(Str(Hex32(v.r)), Str(altered_s));
    for (const PublicKey* key : {&*plain, &*table}) {
      SCOPED_TRACE(std::string(v.message) + (key->has_table() ? " with table" : ""));
      EXPECT_TRUE(key->Verify(digest, der).value());
      EXPECT_FALSE(key->Verify(wrong, der).value());
      EXPECT_FALSE(key->Verify(digest, altered).value());
    }
  }
}

// A coordinate at or above the field prime names the same point as its remainder would, under
// another key text and so another address: such a key is refused on both curves, while the
// canonical text of the same point is read.
TEST(PublicKey, CoordinatesAtOrAboveTheFieldPrimeAreRefused) {
  struct Curve {
    const char* name;
    int nid;
  };
  for (const Curve& c : {Curve{"P-256", NID_X9_62_prime256v1}, Curve{"SM2-P-256", NID_sm2}}) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(c.nid);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new(),
           *rhs = BN_new(), *t = BN_new();
    EC_GROUP_get_curve(group, p, a, b, ctx);
    // The smallest x with a point: y^2 = x^3 + a x + b must have a root.
    for (BN_set_word(x, 1);; BN_add_word(x, 1)) {
      BN_mod_sqr(rhs, x, p, ctx);
      BN_mod_mul(rhs, rhs, x, p, ctx);
      BN_mod_mul(t, a, x, p, ctx);
      BN_mod_add(rhs, rhs, t, p, ctx);
      BN_mod_add(rhs, rhs, b, p, ctx);
      // BN_mod_sqrt returns null when rhs has no square root, and the loop moves on to the next x.
      // On success y holds the root, so (x, y) is a point of the curve.
      if (BN_mod_sqrt(y, rhs, p, ctx) != nullptr) break;
    }
    EXPECT_TRUE(PublicKey::FromJson(KeyJson(c.name, x, y)).has_value()) << c.name;
    // Congruent to x modulo p. Starting from the smallest x keeps the sum within 256 bits, so it
    // still fits a 32-byte coordinate and the refusal has to come from the comparison with p.
    BN_add(t, x, p);
    ASSERT_LE(BN_num_bits(t), 256) << c.name;
    auto above = PublicKey::FromJson(KeyJson(c.name, t, y));
    ASSERT_FALSE(above.has_value()) << c.name;
    // The exact text shows that FromPoint refused the coordinate, not the decoding of the JSON.
    EXPECT_EQ(above.error().text(), std::string("the public key is not a point of curve ") + c.name);
    // The boundary itself: a coordinate equal to p is refused too.
    EXPECT_FALSE(PublicKey::FromJson(KeyJson(c.name, p, y)).has_value()) << c.name;
    for (BIGNUM* v : {p, a, b, x, y, rhs, t}) BN_free(v);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
  }
}

// The key's address and verdicts are those of the one-call tools, for both suites.
TEST(PublicKey, AgreesWithTheTools) {
  for (Suite which : {Suite::kXchain, Suite::kGm}) {
    auto suite = which == Suite::kGm ? NewGmCryptoClient() : NewXchainCryptoClient();
    auto mnemonic = NewAccountMnemonic(which, kLanguageEnglish);
    ASSERT_TRUE(mnemonic.has_value());
    auto account = suite->RetrieveAccountByMnemonic(*mnemonic, kLanguageEnglish);
    ASSERT_TRUE(account.has_value()) << account.error().text();
    auto key = PublicKey::FromJson(account->JsonPublicKey);
    ASSERT_TRUE(key.has_value()) << key.error().text();
    EXPECT_EQ(key->address(), account->Address);
    // The address derived from the private-key text must be the same, as D plays no part in it.
    EXPECT_EQ(key->address(), AddressFromKeyJson(account->JsonPrivateKey.view()).value());
    auto priv = suite->GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey.view());
    const std::string digest(32, '\x42');
    auto sig = suite->SignECDSA(*priv, digest);
    ASSERT_TRUE(sig.has_value());
    auto table = key->WithTable();
    ASSERT_TRUE(table.has_value());
    // For SM2, WithTable succeeds but hands back the same key, so has_table stays false and the
    // loop below runs the SM2 check twice.
    EXPECT_EQ(table->has_table(), which == Suite::kXchain);
    EXPECT_EQ(key->suite(), which);
    for (const PublicKey& k : {*key, *table}) {
      EXPECT_TRUE(k.Verify(digest, *sig).value());
      EXPECT_FALSE(k.Verify(std::string(32, '\x43'), *sig).value());
    }
  }
}

}  // namespace
}  // namespace crypto
