#include "crypto/ec_internal.h"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <cstdlib>

namespace crypto::internal {
namespace {

Curve MakeCurve(Suite suite, std::string_view name, int nid) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
  if (group == nullptr) std::abort();  // the installed OpenSSL lacks a built-in curve
  const BIGNUM* order = EC_GROUP_get0_order(group);
  BIGNUM* nm1 = BN_dup(order);
  if (nm1 == nullptr || BN_sub_word(nm1, 1) != 1) std::abort();
  return Curve{suite, name, nid, group, order, nm1};
}

}  // namespace

const Curve& CurveOf(Suite suite) {
  // Built once and kept for the life of the process: groups are read-only
  // after construction and OpenSSL allows concurrent use of a const group.
  static const Curve p256 = MakeCurve(Suite::kXchain, "P-256", NID_X9_62_prime256v1);
  static const Curve sm2 = MakeCurve(Suite::kGm, "SM2-P-256", NID_sm2);
  return suite == Suite::kGm ? sm2 : p256;
}

const Curve* CurveByName(std::string_view name) {
  if (name == "P-256") return &CurveOf(Suite::kXchain);
  if (name == "SM2-P-256") return &CurveOf(Suite::kGm);
  return nullptr;
}

bool MultiplyBase(const Curve& curve, const BIGNUM* d, BN_CTX* ctx, Bytes32& x, Bytes32& y) {
  PointPtr p(EC_POINT_new(curve.group));
  BnPtr bx = NewBn(), by = NewBn();
  if (!p || !bx || !by) return false;
  if (EC_POINT_mul(curve.group, p.get(), d, nullptr, nullptr, ctx) != 1) return false;
  if (EC_POINT_get_affine_coordinates(curve.group, p.get(), bx.get(), by.get(), ctx) != 1) {
    return false;
  }
  return BN_bn2binpad(bx.get(), x.data(), 32) == 32 && BN_bn2binpad(by.get(), y.data(), 32) == 32;
}

std::string Decimal(const Bytes32& v) {
  BnPtr b = BnFromBytes(v.data(), v.size());
  if (!b) std::abort();
  char* s = BN_bn2dec(b.get());
  if (s == nullptr) std::abort();
  std::string out(s);
  OPENSSL_clear_free(s, out.size() + 1);
  return out;
}

}  // namespace crypto::internal
