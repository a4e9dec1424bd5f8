// Internal to crypto/: the two curves as OpenSSL objects, built once and shared
// read-only by every thread, plus owning handles for OpenSSL types. Not for use
// outside crypto/ (OpenSSL types stay inside this subsystem).
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/owned.h"
#include "common/error.h"
#include "common/secret.h"
#include "crypto/crypto_client.h"
#include "crypto/private_key_impl.h"

namespace crypto::internal {

using BnPtr = common::Owned<BIGNUM, BN_clear_free>;
using BnCtxPtr = common::Owned<BN_CTX, BN_CTX_free>;
using PointPtr = common::Owned<EC_POINT, EC_POINT_clear_free>;

inline BnPtr NewBn() { return BnPtr(BN_new()); }
inline BnPtr BnFromBytes(const uint8_t* p, size_t n) {
  return BnPtr(BN_bin2bn(p, int(n), nullptr));
}

// A curve of one suite. The objects are immutable after construction.
struct Curve {
  Suite suite;
  std::string_view name;  // "P-256" or "SM2-P-256"
  int nid;
  const EC_GROUP* group;
  const BIGNUM* order;          // n
  const BIGNUM* order_minus_1;  // n - 1
  const BIGNUM* field;          // p
};

const Curve& CurveOf(Suite suite);
// The curve whose JSON name is exactly `name`, or nullptr.
const Curve* CurveByName(std::string_view name);

using Bytes32 = crypto::Bytes32;

// The affine coordinates of D·G as 32-byte big-endian values.
bool MultiplyBase(const Curve& curve, const BIGNUM* d, BN_CTX* ctx, Bytes32& x, Bytes32& y);

// The minimal big-endian bytes of a non-negative value (empty for zero).
std::string Magnitude(const BIGNUM* b);

// Appends the unsigned decimal digits of a 32-byte big-endian value, no leading zeros
// ("0" for zero). The digits are built on the stack and wiped there, so a secret
// scalar only ever reaches `out`.
void AppendDecimal(const Bytes32& v, common::Secret& out);

}  // namespace crypto::internal
