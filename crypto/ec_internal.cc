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
  return Curve{suite, name, nid, group, order, nm1, EC_GROUP_get0_field(group)};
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

std::string Magnitude(const BIGNUM* b) {
  std::string out(static_cast<size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

void AppendDecimal(const Bytes32& v, common::Secret& out) {
  // Repeated division of four 64-bit limbs by 10^19 gives nineteen digits at a
  // time; BN_bn2dec costs several times more, and five are written per account.
  __extension__ typedef unsigned __int128 Wide;
  constexpr uint64_t kChunk = 10000000000000000000ULL;  // 10^19
  uint64_t limbs[4];
  for (int i = 0; i < 4; ++i) {
    uint64_t limb = 0;
    for (int j = 0; j < 8; ++j) limb = (limb << 8) | v[size_t(8 * i + j)];
    limbs[i] = limb;  // most significant first
  }
  char buf[80];
  size_t pos = sizeof buf;
  auto is_zero = [&] { return (limbs[0] | limbs[1] | limbs[2] | limbs[3]) == 0; };
  do {
    Wide rem = 0;
    for (uint64_t& limb : limbs) {
      Wide cur = (rem << 64) | limb;
      limb = static_cast<uint64_t>(cur / kChunk);
      rem = cur % kChunk;
    }
    uint64_t chunk = static_cast<uint64_t>(rem);
    bool last = is_zero();
    for (int i = 0; i < 19 && (!last || chunk != 0 || i == 0); ++i) {
      buf[--pos] = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  } while (!is_zero());
  out.Append(std::string_view(buf + pos, sizeof buf - pos));
  OPENSSL_cleanse(buf, sizeof buf);
  OPENSSL_cleanse(limbs, sizeof limbs);
}

}  // namespace crypto::internal
