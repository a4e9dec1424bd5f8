// Constant-time SM2 on the recommended curve for the secret scalars: the public point D·G when
// an account is derived and the signature with its nonce k, over a fixed-base table of G's
// multiples. The sequence of operations and every memory address depend only on public
// values (the curve, the table, the digest), never on D or k: the table is scanned whole
// with masks, the point formulas are complete (no special case for doubling or the point at
// infinity), and inversions are Fermat exponentiations by the public m - 2. Range checks
// return masks; the callers decide on them. Secrets on the stack are wiped before return.
// Thread-safe: the table is built once, at first use, and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/gm/sm2_field.h"

namespace crypto::gm::ct {

// All ones when the 32 big-endian bytes hold a value in [1, n - 1] (or [1, n - 2] when
// `exclude_n_minus_1`), else 0.
uint64_t ScalarInRange(const uint8_t scalar[32], bool exclude_n_minus_1);

// (x, y) = D·G as 32-byte big-endian affine coordinates, for D in [1, n - 1].
void BaseMultiply(const uint8_t d[32], uint8_t x[32], uint8_t y[32]);

// The digest read as one big-endian integer (of any length), reduced mod n. Public data:
// variable time.
Limbs DigestModOrder(std::string_view digest);

// r = (e + x(k·G)) mod n and s = (1 + D)^-1 · (k - r·D) mod n as 32-byte big-endian values,
// for D in [1, n - 2], k in [1, n - 1] and e below n. Returns all ones when the pair is a
// signature, 0 when r = 0, r + k = n or s = 0 (the caller then draws another k).
uint64_t SignWithNonce(const uint8_t d[32], const Limbs& e, const uint8_t k[32], uint8_t r[32],
                       uint8_t s[32]);

// a^-1 mod n for a in Montgomery form mod n (the signature's (1 + D)^-1), by the fixed
// exponentiation a^(n - 2).
void InvertModOrder(Limbs& out, const Limbs& a);

// Verification: variable time, over public values only.

// An affine point with coordinates in Montgomery form mod p.
struct AffinePoint {
  Limbs x, y;
};
// P, 3P, 5P, ..., 15P of a public key, for VerifyWithKey.
using KeyMultiples = std::array<AffinePoint, 8>;

// The odd multiples of (x, y); false when a coordinate is not below p or the point is not on
// the curve.
bool PrepareKey(const uint8_t x[32], const uint8_t y[32], KeyMultiples& multiples);

// True when r and s lie in [1, n - 1], t = (r + s) mod n is not 0 and
// (e + x(s·G + t·P)) mod n equals r, e below n.
bool VerifyWithKey(const KeyMultiples& key, const Limbs& e, const uint8_t r[32],
                   const uint8_t s[32]);

}  // namespace crypto::gm::ct
