/*
 * Turns a public key into precomputed multiples once and verifies many signatures with them. From
 * refuses a bad point, so Verify can rely on the multiples, which do not change afterwards.
 */
#include "crypto/gm/sm2_group.h"

#include <algorithm>
#include <memory>

#include "crypto/gm/sm2_ct.h"
#include "crypto/sign/der.h"

namespace crypto::gm {

// The key's odd multiples for the verification on sm2_ct.h, made when the point is read.
struct Sm2Point::Impl {
  ct::KeyMultiples multiples;
};

Sm2Point::Sm2Point(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sm2Point::~Sm2Point() = default;

common::Result<std::shared_ptr<const Sm2Point>> Sm2Point::From(const Bytes32& x, const Bytes32& y) {
  auto impl = std::make_unique<Impl>();
  if (!ct::PrepareKey(x.data(), y.data(), impl->multiples)) {
    return common::Fail("the public key is not a point of curve SM2-P-256");
  }
  return std::make_shared<const Sm2Point>(std::move(impl));
}

common::Result<bool> Sm2Point::Verify(std::string_view digest, std::string_view der) const {
  auto raw = sign::DecodeDerSignature(der);
  if (!raw || raw->r.size() > 32 || raw->s.size() > 32) return false;
  uint8_t r[32] = {}, s[32] = {};
  // Right-aligns the big-endian bytes: a 31-byte r is copied to r + 1 and r[0] stays 0. The size
  // check above keeps the offset from going below zero.
  std::copy(raw->r.begin(), raw->r.end(), r + 32 - raw->r.size());
  std::copy(raw->s.begin(), raw->s.end(), s + 32 - raw->s.size());
  return ct::VerifyWithKey(impl_->multiples, ct::DigestModOrder(digest), r, s);
}

}  // namespace crypto::gm
