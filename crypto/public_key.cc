// The EC_KEY API is deprecated in OpenSSL 3 but verifies with a key prepared once; a provider
// key would rebuild its group per verification.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/public_key.h"

#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include "crypto/account/address.h"
#include "crypto/account/jsonkey.h"
#include "crypto/ec_internal.h"
#include "crypto/gm/sm2_group.h"
#include "crypto/private_key_impl.h"
#include "crypto/sign/der.h"

namespace crypto {
namespace {

using internal::BnCtxPtr;
using internal::BnPtr;
using internal::PointPtr;
using EcKeyPtr = common::Owned<EC_KEY, EC_KEY_free>;
using GroupPtr = common::Owned<EC_GROUP, EC_GROUP_free>;
using SigPtr = common::Owned<ECDSA_SIG, ECDSA_SIG_free>;

BnPtr BnOf(std::string_view bytes) {
  return BnPtr(BN_bin2bn(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()),
                         nullptr));
}

}  // namespace

struct PublicKey::Impl {
  const internal::Curve* curve = nullptr;
  Bytes32 x{}, y{};
  std::string address;
  EcKeyPtr key;  // P-256: the point, ready for ECDSA_do_verify
  std::shared_ptr<const gm::Sm2Point> sm2;  // SM2: the point and its odd multiples
  // P-256 with a table: the curve with this key's point as its generator, multiples
  // precomputed, so that u2·Q costs what u1·G costs.
  GroupPtr table;
};

common::Result<PublicKey> PublicKey::FromJson(std::string_view key_json) {
  auto decoded = account::DecodeKeyJson(key_json);
  if (!decoded) return common::Fail(decoded.error());
  const PrivateKey::Impl& k = decoded->impl();
  const internal::Curve* curve = internal::CurveByName(k.curve);
  if (curve == nullptr || !k.x || !k.y) {
    return common::Fail("This cryptography curve[" + k.curve + "] has not been supported yet.");
  }
  return FromPoint(curve->suite, *k.x, *k.y);
}

common::Result<PublicKey> PublicKey::FromPoint(Suite suite, const Bytes32& x, const Bytes32& y) {
  const internal::Curve* curve = &internal::CurveOf(suite);
  auto impl = std::make_shared<Impl>();
  impl->curve = curve;
  impl->x = x;
  impl->y = y;

  BnPtr bx = internal::BnFromBytes(x.data(), 32), by = internal::BnFromBytes(y.data(), 32);
  PointPtr point(EC_POINT_new(curve->group));
  if (!bx || !by || !point) return common::Fail("out of memory");
  // Coordinates below p and a point on the curve. Both curves have prime order (cofactor 1),
  // so that is every check a public key needs; EC_KEY_check_key's multiplication by the order
  // would cost as much as a verification and find nothing more.
  if (BN_cmp(bx.get(), curve->field) >= 0 || BN_cmp(by.get(), curve->field) >= 0 ||
      EC_POINT_set_affine_coordinates(curve->group, point.get(), bx.get(), by.get(), nullptr) !=
          1) {
    ERR_clear_error();
    return common::Fail("the public key is not a point of curve " + std::string(curve->name));
  }
  if (curve->suite == Suite::kXchain) {
    impl->key.reset(EC_KEY_new());
    if (!impl->key || EC_KEY_set_group(impl->key.get(), curve->group) != 1 ||
        EC_KEY_set_public_key(impl->key.get(), point.get()) != 1) {
      ERR_clear_error();
      return common::Fail("out of memory");
    }
  }
  if (curve->suite == Suite::kGm) {
    auto sm2 = gm::Sm2Point::From(x, y);
    if (!sm2) return common::Fail(sm2.error());
    impl->sm2 = std::move(*sm2);
  }
  auto address = account::GetAddressFromPublicKey(curve->name, impl->x, impl->y);
  if (!address) return common::Fail(address.error());
  impl->address = std::move(*address);
  return PublicKey(std::move(impl));
}

Suite PublicKey::suite() const { return impl_->curve->suite; }
const std::string& PublicKey::address() const { return impl_->address; }
bool PublicKey::has_table() const { return impl_->table != nullptr; }

common::Result<PublicKey> PublicKey::WithTable() const {
  if (impl_->curve->suite != Suite::kXchain || impl_->table) return *this;
  auto impl = std::make_shared<Impl>();
  impl->curve = impl_->curve;
  impl->x = impl_->x;
  impl->y = impl_->y;
  impl->address = impl_->address;
  impl->key.reset(EC_KEY_dup(impl_->key.get()));
  impl->table.reset(EC_GROUP_dup(impl_->curve->group));
  BnCtxPtr ctx(BN_CTX_new());
  if (!impl->key || !impl->table || !ctx ||
      EC_GROUP_set_generator(impl->table.get(), EC_KEY_get0_public_key(impl->key.get()),
                             impl_->curve->order, BN_value_one()) != 1 ||
      EC_GROUP_precompute_mult(impl->table.get(), ctx.get()) != 1) {
    ERR_clear_error();
    return common::Fail("cannot build the key's table");
  }
  return PublicKey(std::move(impl));
}

common::Result<bool> PublicKey::Verify(std::string_view digest, std::string_view der) const {
  const Impl& k = *impl_;
  if (k.curve->suite == Suite::kGm) return k.sm2->Verify(digest, der);
  auto raw = sign::DecodeDerSignature(der);
  if (!raw) return false;
  if (!k.table) {
    SigPtr sig(ECDSA_SIG_new());
    BnPtr r = BnOf(raw->r), s = BnOf(raw->s);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
      return common::Fail("out of memory");
    }
    r.release();
    s.release();
    int rc = ECDSA_do_verify(reinterpret_cast<const uint8_t*>(digest.data()), int(digest.size()),
                             sig.get(), k.key.get());
    ERR_clear_error();
    return rc == 1;
  }

  // ECDSA verification (FIPS 186-4, 6.4.2) with the two multiplications on tables: the
  // curve's own for u1·G and the key's for u2·Q.
  const EC_GROUP* group = k.curve->group;
  const BIGNUM* n = k.curve->order;
  BnCtxPtr ctx(BN_CTX_new());
  BnPtr r = BnOf(raw->r), s = BnOf(raw->s);
  // e: the leftmost 256 bits of the digest, as for ECDSA_do_verify.
  BnPtr e = BnOf(digest.substr(0, 32));
  BnPtr w(BN_new()), u1(BN_new()), u2(BN_new()), xr(BN_new());
  PointPtr p1(EC_POINT_new(group)), p2(EC_POINT_new(k.table.get()));
  if (!ctx || !r || !s || !e || !w || !u1 || !u2 || !xr || !p1 || !p2) {
    return common::Fail("out of memory");
  }
  if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n) >= 0 ||
      BN_cmp(s.get(), n) >= 0) {
    return false;
  }
  if (BN_mod_inverse(w.get(), s.get(), n, ctx.get()) == nullptr ||
      BN_mod_mul(u1.get(), e.get(), w.get(), n, ctx.get()) != 1 ||
      BN_mod_mul(u2.get(), r.get(), w.get(), n, ctx.get()) != 1 ||
      EC_POINT_mul(group, p1.get(), u1.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_mul(k.table.get(), p2.get(), u2.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_add(group, p1.get(), p1.get(), p2.get(), ctx.get()) != 1) {
    ERR_clear_error();
    return common::Fail("ECDSA arithmetic failed");
  }
  if (EC_POINT_is_at_infinity(group, p1.get())) return false;
  if (EC_POINT_get_affine_coordinates(group, p1.get(), xr.get(), nullptr, ctx.get()) != 1 ||
      BN_nnmod(xr.get(), xr.get(), n, ctx.get()) != 1) {
    ERR_clear_error();
    return common::Fail("ECDSA arithmetic failed");
  }
  return BN_cmp(xr.get(), r.get()) == 0;
}

}  // namespace crypto
