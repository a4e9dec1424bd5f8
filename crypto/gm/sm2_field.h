// Constant-time arithmetic modulo SM2's 256-bit prime p and its group order n: four 64-bit
// limbs, Montgomery multiplication through unsigned __int128, and branch-free reductions and
// selections. No operation here branches on, or indexes memory by, the value of an operand;
// only the moduli and the public exponents of Pow decide what runs. Portable C++: the results
// are the same on every CPU. Header-only so that the point formulas inline the field steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/secret.h"

namespace crypto::gm::ct {

using Limbs = std::array<uint64_t, 4>;  // least significant limb first
__extension__ typedef unsigned __int128 u128;  // g++ and clang on 64-bit targets

// All ones when the word is 0, else 0.
constexpr uint64_t ZeroMask(uint64_t w) {
  return uint64_t(0) - (((w | (uint64_t(0) - w)) >> 63) ^ 1);
}

// All ones when a == b, else 0.
constexpr uint64_t EqualMask(uint64_t a, uint64_t b) { return ZeroMask(a ^ b); }

constexpr uint64_t IsZeroMask(const Limbs& a) { return ZeroMask(a[0] | a[1] | a[2] | a[3]); }

// out = mask ? a : b, for a mask of all ones or all zeros.
constexpr void Select(Limbs& out, uint64_t mask, const Limbs& a, const Limbs& b) {
  for (size_t i = 0; i < 4; ++i) out[i] = (a[i] & mask) | (b[i] & ~mask);
}

// out = a - b over 256 bits; returns the borrow (0 or 1).
constexpr uint64_t SubBorrow(Limbs& out, const Limbs& a, const Limbs& b) {
  uint64_t borrow = 0;
  for (size_t i = 0; i < 4; ++i) {
    const u128 d = u128(a[i]) - b[i] - borrow;
    out[i] = uint64_t(d);
    borrow = uint64_t(d >> 64) & 1;
  }
  return borrow;
}

// out = a + b over 256 bits; returns the carry (0 or 1).
constexpr uint64_t AddCarry(Limbs& out, const Limbs& a, const Limbs& b) {
  uint64_t carry = 0;
  for (size_t i = 0; i < 4; ++i) {
    const u128 s = u128(a[i]) + b[i] + carry;
    out[i] = uint64_t(s);
    carry = uint64_t(s >> 64);
  }
  return carry;
}

// All ones when a < b, else 0.
constexpr uint64_t LessMask(const Limbs& a, const Limbs& b) {
  Limbs unused{};
  return uint64_t(0) - SubBorrow(unused, a, b);
}

// An odd modulus m with 2^255 < m < 2^256, and the constants of Montgomery arithmetic with
// R = 2^256, computed at compile time.
struct Modulus {
  Limbs m;
  uint64_t m0;  // -m^-1 mod 2^64
  Limbs r2;     // R^2 mod m
  Limbs one;    // R mod m: 1 in Montgomery form
};

constexpr Modulus MakeModulus(const Limbs& m) {
  Modulus mod{m, 0, {}, {}};
  uint64_t inv = 1;  // Newton's iteration doubles the correct low bits each step.
  for (int i = 0; i < 6; ++i) inv *= 2 - m[0] * inv;
  mod.m0 = uint64_t(0) - inv;
  Limbs zero{};
  SubBorrow(mod.one, zero, m);  // 2^256 - m, which is below m
  Limbs x = mod.one;
  for (int i = 0; i < 256; ++i) {  // doubled 256 times: 2^512 mod m
    Limbs twice{}, reduced{};
    const uint64_t carry = AddCarry(twice, x, x);
    const uint64_t borrow = SubBorrow(reduced, twice, m);
    x = (carry | (borrow ^ 1)) ? reduced : twice;
  }
  mod.r2 = x;
  return mod;
}

// FFFFFFFE FFFFFFFF FFFFFFFF FFFFFFFF FFFFFFFF 00000000 FFFFFFFF FFFFFFFF
inline constexpr Modulus kP = MakeModulus(
    {0xFFFFFFFFFFFFFFFF, 0xFFFFFFFF00000000, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFEFFFFFFFF});
// FFFFFFFE FFFFFFFF FFFFFFFF FFFFFFFF 7203DF6B 21C6052B 53BBF409 39D54123
inline constexpr Modulus kN = MakeModulus(
    {0x53BBF40939D54123, 0x7203DF6B21C6052B, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFEFFFFFFFF});

// out = t - m when t (a 257-bit value, top bit `hi`) is at least m, else t; t < 2m.
inline void ReduceOnce(Limbs& out, uint64_t hi, const Limbs& t, const Modulus& mod) {
  Limbs d;
  const uint64_t borrow = SubBorrow(d, t, mod.m);
  // t < m exactly when the subtraction borrowed and there is no 257th bit.
  const uint64_t keep = uint64_t(0) - ((hi ^ 1) & borrow);
  Select(out, keep, t, d);
}

// a·b·R^-1 mod m, for a·b < m·R (so any a below 2^256 with b below m); the result is below m.
inline void MontMul(Limbs& out, const Limbs& a, const Limbs& b, const Modulus& mod) {
  uint64_t t[6] = {0, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < 4; ++j) {
      const u128 acc = u128(a[j]) * b[i] + t[j] + carry;
      t[j] = uint64_t(acc);
      carry = uint64_t(acc >> 64);
    }
    u128 acc = u128(t[4]) + carry;
    t[4] = uint64_t(acc);
    t[5] = uint64_t(acc >> 64);
    const uint64_t q = t[0] * mod.m0;
    acc = u128(q) * mod.m[0] + t[0];
    carry = uint64_t(acc >> 64);
    for (size_t j = 1; j < 4; ++j) {
      acc = u128(q) * mod.m[j] + t[j] + carry;
      t[j - 1] = uint64_t(acc);
      carry = uint64_t(acc >> 64);
    }
    acc = u128(t[4]) + carry;
    t[3] = uint64_t(acc);
    t[4] = t[5] + uint64_t(acc >> 64);
  }
  ReduceOnce(out, t[4], Limbs{t[0], t[1], t[2], t[3]}, mod);
}

// Montgomery multiplication and squaring mod p and mod n, with the bounds of MontMul.
// (A dedicated squaring and a shift-and-add reduction for p measured slower than this.)
template <const Modulus& M>
struct Field {
  static constexpr const Modulus& mod = M;
  static void Mul(Limbs& out, const Limbs& a, const Limbs& b) { MontMul(out, a, b, M); }
  static void Sqr(Limbs& out, const Limbs& a) { MontMul(out, a, a, M); }
};
using FieldP = Field<kP>;
using FieldN = Field<kN>;

// (a + b) mod m for a, b below m.
inline void AddMod(Limbs& out, const Limbs& a, const Limbs& b, const Modulus& mod) {
  Limbs s;
  const uint64_t carry = AddCarry(s, a, b);
  ReduceOnce(out, carry, s, mod);
}

// (a - b) mod m for a, b below m.
inline void SubMod(Limbs& out, const Limbs& a, const Limbs& b, const Modulus& mod) {
  Limbs d, back;
  const uint64_t borrow = SubBorrow(d, a, b);
  AddCarry(back, d, mod.m);
  Select(out, uint64_t(0) - borrow, back, d);
}

// a mod m for any a below 2^256 (which is below 2m).
inline void ReduceBelow2m(Limbs& out, const Limbs& a, const Modulus& mod) {
  ReduceOnce(out, 0, a, mod);
}

inline void ToMont(Limbs& out, const Limbs& a, const Modulus& mod) { MontMul(out, a, mod.r2, mod); }

inline void FromMont(Limbs& out, const Limbs& a, const Modulus& mod) {
  MontMul(out, a, Limbs{1, 0, 0, 0}, mod);
}

// base^exponent in Montgomery form, with a fixed 4-bit window over the public exponent: the
// squarings and multiplications follow the exponent's digits alone, never the base, and the
// window's entry is chosen by that public digit.
template <class F>
void Pow(Limbs& out, const Limbs& base, const Limbs& exponent) {
  Limbs table[16];
  table[0] = F::mod.one;
  table[1] = base;
  for (size_t i = 2; i < 16; ++i) F::Mul(table[i], table[i - 1], base);
  Limbs acc = F::mod.one;
  for (int digit = 63; digit >= 0; --digit) {
    for (int s = 0; s < 4; ++s) F::Sqr(acc, acc);
    const unsigned w = unsigned(exponent[size_t(digit) / 16] >> (4 * (digit % 16))) & 15;
    if (w != 0) F::Mul(acc, acc, table[w]);
  }
  out = acc;
  common::Wipe(table, sizeof table);
  common::Wipe(&acc, sizeof acc);
}

// a^-1 in Montgomery form as a^(m - 2), m prime; 0 for a = 0.
template <class F>
void Invert(Limbs& out, const Limbs& a) {
  Limbs e;
  SubBorrow(e, F::mod.m, Limbs{2, 0, 0, 0});
  Pow<F>(out, a, e);
}

// 32 big-endian bytes to limbs and back.
inline Limbs FromBytes(const uint8_t* in) {
  Limbs out{};
  for (size_t i = 0; i < 32; ++i) out[3 - i / 8] = (out[3 - i / 8] << 8) | in[i];
  return out;
}

inline void ToBytes(uint8_t* out, const Limbs& a) {
  for (size_t i = 0; i < 32; ++i) out[i] = uint8_t(a[3 - i / 8] >> (8 * (7 - i % 8)));
}

}  // namespace crypto::gm::ct
