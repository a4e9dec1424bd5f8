// The former OpenSSL implementation of the gm suite's signature and verification, kept as a
// second, independent implementation: the tests check the constant-time path against it and the
// benchmarks measure beside it. Not on the service's or the chain's path.
#include "crypto/gm/sm2.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "common/owned.h"
#include "crypto/ec_internal.h"
#include "crypto/openssl_error.h"
#include "crypto/sign/der.h"
#include "crypto/sign/ecdsa.h"

namespace crypto::gm {
namespace {

using internal::BnPtr;
using internal::Magnitude;
using internal::OpenSslError;

// Gives failures inside the two signers below one common form. Errors from the key check and from
// LoadD are returned without it.
common::Error SignFailure(const std::string& cause) {
  return common::Error("Failed to sign the msg [" + cause + "]");
}

using ParamBldPtr = common::Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = common::Owned<OSSL_PARAM, OSSL_PARAM_free>;
using PkeyCtxPtr = common::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using PkeyPtr = common::Owned<EVP_PKEY, EVP_PKEY_free>;

// D as a secure BIGNUM, checked to lie in [1, n - 2]: 1 + D must be invertible.
common::Result<BnPtr> LoadD(const PrivateKey& key) {
  const internal::Curve& curve = internal::CurveOf(Suite::kGm);
  BnPtr d(BN_secure_new());
  if (!d || BN_bin2bn(key.impl().d->data(), 32, d.get()) == nullptr) {
    return common::Fail("cannot prepare the signing key");
  }
  // Comparing with n - 1 by >= makes n - 2 the largest accepted D. The bytes are not reduced
  // first, so D = n + 1 is refused and not treated as 1.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), curve.order_minus_1) >= 0) {
    return common::Fail("Param D is out of range.");
  }
  // Asks OpenSSL for its constant-time routines, where it has them, in operations on D.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  return d;
}

// OpenSSL's SM2 signer takes the bytes it is given as e when they are as long
// as an SM3 digest; the tests check its output with the verification equation.
common::Result<std::string> SignWithEvp(const BIGNUM* d, std::string_view digest) {
  // The key is built from the group name and D alone. No public point is needed, because signing
  // over a ready e uses only D and the nonce.
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1) {
    return common::Fail(SignFailure(OpenSslError("cannot build the key")));
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr make(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* raw_key = nullptr;
  if (!params || !make || EVP_PKEY_fromdata_init(make.get()) != 1 ||
      EVP_PKEY_fromdata(make.get(), &raw_key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return common::Fail(SignFailure(OpenSslError("cannot build the key")));
  }
  // Takes ownership of the key that fromdata returned through the raw pointer, so the returns
  // below free it.
  PkeyPtr pkey(raw_key);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  // Two 32-byte values take at most 2 + 2 * (2 + 33) = 72 bytes in DER, counting a zero byte in
  // front of each when its top bit is set. der_len passes the capacity in and comes back as the
  // length written.
  uint8_t der[80];
  size_t der_len = sizeof der;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), der, &der_len, reinterpret_cast<const uint8_t*>(digest.data()),
                    digest.size()) != 1) {
    return common::Fail(SignFailure(OpenSslError("SM2 signing failed")));
  }
  // Re-encoded so that both suites' signatures come from one DER writer.
  auto sig = sign::DecodeDerSignature({reinterpret_cast<const char*>(der), der_len});
  if (!sig) return common::Fail(SignFailure("malformed signature from OpenSSL"));
  return sign::EncodeDerSignature(sig->r, sig->s);
}

// Accepts a digest of any length, because the bytes become one integer e that is reduced mod n
// when r is formed. An empty digest gives e = 0.
common::Result<std::string> SignWithEquation(const BIGNUM* d, std::string_view digest) {
  const internal::Curve& curve = internal::CurveOf(Suite::kGm);
  const BIGNUM* n = curve.order;
  internal::BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr e(BN_bin2bn(reinterpret_cast<const uint8_t*>(digest.data()), int(digest.size()), nullptr));
  // k, t and inv are in secure BIGNUMs because they hold the nonce or values derived from D. r and
  // s are the published result, and x1 follows from r and e.
  BnPtr k(BN_secure_new()), r(BN_new()), s(BN_new()), x1(BN_new()), t(BN_secure_new()),
      inv(BN_secure_new());
  internal::PointPtr kg(EC_POINT_new(curve.group));
  if (!ctx || !e || !k || !r || !s || !x1 || !t || !inv || !kg) {
    return common::Fail(SignFailure("out of memory"));
  }
  BN_set_flags(k.get(), BN_FLG_CONSTTIME);
  // (1 + D)^-1 does not depend on k.
  if (BN_copy(t.get(), d) == nullptr || BN_add_word(t.get(), 1) != 1 ||
      BN_mod_inverse(inv.get(), t.get(), n, ctx.get()) == nullptr) {
    return common::Fail(SignFailure(OpenSslError("cannot invert 1 + D")));
  }
  // Each continue starts again with a fresh k; e and the inverse are kept, as neither depends on
  // it. Arithmetic and random source failures leave the loop as errors instead of being retried.
  for (;;) {
    if (BN_priv_rand_range(k.get(), n) != 1) {
      return common::Fail(SignFailure(OpenSslError("random source failure")));
    }
    // The draw covers [0, n - 1], so dropping 0 leaves k uniform in [1, n - 1].
    if (BN_is_zero(k.get())) continue;
    if (EC_POINT_mul(curve.group, kg.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(curve.group, kg.get(), x1.get(), nullptr, ctx.get()) != 1 ||
        BN_mod_add(r.get(), e.get(), x1.get(), n, ctx.get()) != 1) {
      return common::Fail(SignFailure(OpenSslError("SM2 arithmetic failed")));
    }
    // The verifier accepts r only in [1, n - 1].
    if (BN_is_zero(r.get())) continue;
    if (BN_add(t.get(), r.get(), k.get()) != 1)
      return common::Fail(SignFailure("SM2 arithmetic failed"));
    // The sum is not reduced: r and k are both in [1, n - 1], so it is 0 mod n only when it equals
    // n. Then k = -r and k - r·D = -r·(1 + D), which makes s = -r and t = 0, a signature the
    // verifier refuses.
    if (BN_cmp(t.get(), n) == 0) continue;
    // s = (1 + D)^-1 · (k - r·D) mod n
    if (BN_mod_mul(t.get(), r.get(), d, n, ctx.get()) != 1 ||
        BN_mod_sub(t.get(), k.get(), t.get(), n, ctx.get()) != 1 ||
        BN_mod_mul(s.get(), inv.get(), t.get(), n, ctx.get()) != 1) {
      return common::Fail(SignFailure(OpenSslError("SM2 arithmetic failed")));
    }
    if (BN_is_zero(s.get())) continue;
    return sign::EncodeDerSignature(Magnitude(r.get()), Magnitude(s.get()));
  }
}

}  // namespace

common::Result<std::string> SignSm2WithOpenSsl(const PrivateKey& key, std::string_view digest) {
  if (auto ok = sign::CheckSigningKey(key, "SM2-P-256"); !ok) return common::Fail(ok.error());
  auto d = LoadD(key);
  if (!d) return common::Fail(d.error());
  // The EVP signer is used at exactly 32 bytes; a 31-byte, 33-byte or empty digest goes to the
  // equation.
  if (digest.size() == 32) return SignWithEvp(d->get(), digest);
  return SignWithEquation(d->get(), digest);
}

// Uses the equation at every digest length, so it can also be run on 32-byte digests, which
// SignSm2WithOpenSsl hands to EVP.
common::Result<std::string> SignSm2WithEquation(const PrivateKey& key, std::string_view digest) {
  if (auto ok = sign::CheckSigningKey(key, "SM2-P-256"); !ok) return common::Fail(ok.error());
  auto d = LoadD(key);
  if (!d) return common::Fail(d.error());
  return SignWithEquation(d->get(), digest);
}

// False means that the signature does not hold; an error means a bad key, lack of memory or failed
// arithmetic. The key is checked first, so a bad key is an error even when the signature is
// malformed too.
common::Result<bool> VerifySm2WithOpenSsl(const std::array<uint8_t, 32>& x,
                                          const std::array<uint8_t, 32>& y,
                                          std::string_view digest, std::string_view der) {
  const internal::Curve& curve = internal::CurveOf(Suite::kGm);
  const BIGNUM* n = curve.order;
  internal::BnCtxPtr ctx(BN_CTX_new());
  BnPtr px = internal::BnFromBytes(x.data(), 32), py = internal::BnFromBytes(y.data(), 32);
  internal::PointPtr p(EC_POINT_new(curve.group)), sum(EC_POINT_new(curve.group));
  if (!ctx || !px || !py || !p || !sum) return common::Fail("out of memory");
  if (EC_POINT_set_affine_coordinates(curve.group, p.get(), px.get(), py.get(), ctx.get()) != 1) {
    // The refused point leaves an entry in the thread's OpenSSL error queue, which a later call
    // could otherwise report as its own.
    ERR_clear_error();
    return common::Fail("the public key is not a point of curve SM2-P-256");
  }
  auto raw = sign::DecodeDerSignature(der);
  if (!raw) return false;
  // Takes a value of any length, so an r or s longer than 32 bytes is caught by the comparison
  // with n and needs no size check.
  auto bn = [](const std::string& v) {
    return BnPtr(BN_bin2bn(reinterpret_cast<const uint8_t*>(v.data()), int(v.size()), nullptr));
  };
  BnPtr r = bn(raw->r), s = bn(raw->s);
  BnPtr e(BN_bin2bn(reinterpret_cast<const uint8_t*>(digest.data()), int(digest.size()), nullptr));
  BnPtr t(BN_new()), x1(BN_new()), v(BN_new());
  if (!r || !s || !e || !t || !x1 || !v) return common::Fail("out of memory");
  // r and s must lie in [1, n - 1].
  if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n) >= 0 ||
      BN_cmp(s.get(), n) >= 0) {
    return false;
  }
  if (BN_mod_add(t.get(), r.get(), s.get(), n, ctx.get()) != 1)
    return common::Fail("SM2 arithmetic failed");
  // With t = 0 the term t·P vanishes and the result would no longer depend on the key.
  if (BN_is_zero(t.get())) return false;
  // Computes s·G + t·P in one call: the first scalar goes with the generator, the second with P.
  if (EC_POINT_mul(curve.group, sum.get(), s.get(), p.get(), t.get(), ctx.get()) != 1) {
    return common::Fail("SM2 arithmetic failed");
  }
  // Infinity has no affine coordinates. Without this test the next call would fail and report an
  // error where the answer is false, as with P = G, s = 5 and t = n - 5.
  if (EC_POINT_is_at_infinity(curve.group, sum.get())) return false;
  if (EC_POINT_get_affine_coordinates(curve.group, sum.get(), x1.get(), nullptr, ctx.get()) != 1 ||
      BN_mod_add(v.get(), e.get(), x1.get(), n, ctx.get()) != 1) {
    return common::Fail("SM2 arithmetic failed");
  }
  // Both sides are already below n, so a plain comparison decides equality mod n.
  return BN_cmp(v.get(), r.get()) == 0;
}

}  // namespace crypto::gm
