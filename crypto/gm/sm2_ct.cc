// Constant-time SM2 fixed-base multiplication and signature: the contract is in sm2_ct.h.
#include "crypto/gm/sm2_ct.h"

#include <memory>
#include <tuple>
#include <vector>

#include "common/secret.h"

namespace crypto::gm::ct {
namespace {

// Coordinates in Montgomery form mod p. Projective (X : Y : Z) stands for (X/Z, Y/Z); the
// point at infinity is (0 : 1 : 0).
struct Point {
  Limbs x, y, z;
};
struct Affine {
  Limbs x, y;
};

constexpr Limbs MontP(const Limbs& a) {
  // a·R mod p at compile time, by 256 modular doublings (a below p).
  Limbs x = a;
  for (int i = 0; i < 256; ++i) {
    Limbs twice{}, reduced{};
    const uint64_t carry = AddCarry(twice, x, x);
    const uint64_t borrow = SubBorrow(reduced, twice, kP.m);
    x = (carry | (borrow ^ 1)) ? reduced : twice;
  }
  return x;
}

// 28E9FA9E 9D9F5E34 4D5A9E4B CF6509A7 F39789F5 15AB8F92 DDBCBD41 4D940E93
constexpr Limbs kB =
    MontP({0xDDBCBD414D940E93, 0xF39789F515AB8F92, 0x4D5A9E4BCF6509A7, 0x28E9FA9E9D9F5E34});
// 32C4AE2C 1F198119 5F990446 6A39C994 8FE30BBF F2660BE1 715A4589 334C74C7
constexpr Limbs kGx =
    MontP({0x715A4589334C74C7, 0x8FE30BBFF2660BE1, 0x5F9904466A39C994, 0x32C4AE2C1F198119});
// BC3736A2 F4F6779C 59BDCEE3 6B692153 D0A9877C C62A4740 02DF32E5 2139F0A0
constexpr Limbs kGy =
    MontP({0x02DF32E52139F0A0, 0xD0A9877CC62A4740, 0x59BDCEE36B692153, 0xBC3736A2F4F6779C});

inline void Mul(Limbs& o, const Limbs& a, const Limbs& b) { FieldP::Mul(o, a, b); }
inline void Add(Limbs& o, const Limbs& a, const Limbs& b) { AddMod(o, a, b, kP); }
inline void Sub(Limbs& o, const Limbs& a, const Limbs& b) { SubMod(o, a, b, kP); }

// P + Q by the complete addition for a = -3 of Renes, Costello and Batina (2016),
// Algorithm 4: correct for every pair, equal points and the point at infinity included.
Point AddComplete(const Point& p, const Point& q) {
  Limbs t0, t1, t2, t3, t4, x3, y3, z3;
  Mul(t0, p.x, q.x);
  Mul(t1, p.y, q.y);
  Mul(t2, p.z, q.z);
  Add(t3, p.x, p.y);
  Add(t4, q.x, q.y);
  Mul(t3, t3, t4);
  Add(t4, t0, t1);
  Sub(t3, t3, t4);
  Add(t4, p.y, p.z);
  Add(x3, q.y, q.z);
  Mul(t4, t4, x3);
  Add(x3, t1, t2);
  Sub(t4, t4, x3);
  Add(x3, p.x, p.z);
  Add(y3, q.x, q.z);
  Mul(x3, x3, y3);
  Add(y3, t0, t2);
  Sub(y3, x3, y3);
  Mul(z3, kB, t2);
  Sub(x3, y3, z3);
  Add(z3, x3, x3);
  Add(x3, x3, z3);
  Sub(z3, t1, x3);
  Add(x3, t1, x3);
  Mul(y3, kB, y3);
  Add(t1, t2, t2);
  Add(t2, t1, t2);
  Sub(y3, y3, t2);
  Sub(y3, y3, t0);
  Add(t1, y3, y3);
  Add(y3, t1, y3);
  Add(t1, t0, t0);
  Add(t0, t1, t0);
  Sub(t0, t0, t2);
  Mul(t1, t4, y3);
  Mul(t2, t0, y3);
  Mul(y3, x3, z3);
  Add(y3, y3, t2);
  Mul(x3, t3, x3);
  Sub(x3, x3, t1);
  Mul(z3, t4, z3);
  Mul(t1, t3, t0);
  Add(z3, z3, t1);
  return Point{x3, y3, z3};
}

// P + Q for an affine Q (not the point at infinity): Algorithm 4 with Z2 = 1, so complete for
// every projective P, the point at infinity included. The point formulas stay out of line:
// with their unrolled field steps inlined, the walks outgrow the CPU's instruction cache.
[[gnu::noinline]] void AddMixed(Point& out, const Point& p, const Affine& q) {
  Limbs t0, t1, t2, t3, t4, x3, y3, z3;
  Mul(t0, p.x, q.x);
  Mul(t1, p.y, q.y);
  t2 = p.z;
  Add(t3, p.x, p.y);
  Add(t4, q.x, q.y);
  Mul(t3, t3, t4);
  Add(t4, t0, t1);
  Sub(t3, t3, t4);
  Mul(t4, q.y, p.z);  // (Y1 + Z1)(Y2 + 1) - t1 - t2 = Y1 + Y2·Z1
  Add(t4, t4, p.y);
  Mul(y3, q.x, p.z);  // (X1 + Z1)(X2 + 1) - t0 - t2 = X1 + X2·Z1
  Add(y3, y3, p.x);
  Mul(z3, kB, t2);
  Sub(x3, y3, z3);
  Add(z3, x3, x3);
  Add(x3, x3, z3);
  Sub(z3, t1, x3);
  Add(x3, t1, x3);
  Mul(y3, kB, y3);
  Add(t1, t2, t2);
  Add(t2, t1, t2);
  Sub(y3, y3, t2);
  Sub(y3, y3, t0);
  Add(t1, y3, y3);
  Add(y3, t1, y3);
  Add(t1, t0, t0);
  Add(t0, t1, t0);
  Sub(t0, t0, t2);
  Mul(t1, t4, y3);
  Mul(t2, t0, y3);
  Mul(y3, x3, z3);
  Add(y3, y3, t2);
  Mul(x3, t3, x3);
  Sub(x3, x3, t1);
  Mul(z3, t4, z3);
  Mul(t1, t3, t0);
  Add(z3, z3, t1);
  out = Point{x3, y3, z3};
  common::Wipe(&t0, sizeof t0);
  common::Wipe(&t1, sizeof t1);
  common::Wipe(&t2, sizeof t2);
  common::Wipe(&t3, sizeof t3);
  common::Wipe(&t4, sizeof t4);
}

// The fixed-base table: for each of the scalar's 52 signed five-bit digits i, the affine
// points j·32^i·G for j = 1..16. Computed once, at first use, from G by complete additions,
// with one shared inversion for all Z coordinates. Public data.
constexpr size_t kWindow = 5, kDigits = 52, kEntries = 16;
struct Table {
  Affine entry[kDigits][kEntries];
};

std::unique_ptr<Table> BuildTable() {
  std::vector<Point> points;
  points.reserve(kDigits * kEntries);
  Point base{kGx, kGy, kP.one};
  for (size_t i = 0; i < kDigits; ++i) {
    Point multiple = base;
    points.push_back(multiple);
    for (size_t j = 2; j <= kEntries; ++j) {
      multiple = AddComplete(multiple, base);
      points.push_back(multiple);
    }
    base = AddComplete(multiple, multiple);  // 32·base
  }
  // Montgomery's simultaneous inversion: prefix products, one inversion, then back.
  std::vector<Limbs> prefix(points.size());
  Limbs acc = kP.one;
  for (size_t i = 0; i < points.size(); ++i) {
    prefix[i] = acc;
    Mul(acc, acc, points[i].z);
  }
  Limbs inv;
  Invert<FieldP>(inv, acc);
  auto table = std::make_unique<Table>();
  for (size_t i = points.size(); i-- > 0;) {
    Limbs z_inv;
    Mul(z_inv, inv, prefix[i]);
    Mul(inv, inv, points[i].z);
    Affine& a = table->entry[i / kEntries][i % kEntries];
    Mul(a.x, points[i].x, z_inv);
    Mul(a.y, points[i].y, z_inv);
  }
  return table;
}

const Table& GeneratorTable() {
  static const std::unique_ptr<Table> table = BuildTable();
  return *table;
}

// The entry for `magnitude` in a row, read by scanning the whole row with masks; zeros for
// magnitude 0 (the caller discards that sum).
void Lookup(Affine& out, const Affine (&row)[kEntries], uint64_t magnitude) {
  out = Affine{};
  for (size_t j = 0; j < kEntries; ++j) {
    const uint64_t mask = EqualMask(magnitude, j + 1);
    for (size_t l = 0; l < 4; ++l) {
      out.x[l] |= row[j].x[l] & mask;
      out.y[l] |= row[j].y[l] & mask;
    }
  }
}

// Five bits of k from bit `pos` up (public position, secret bits).
uint64_t Window(const Limbs& k, size_t pos) {
  const size_t limb = pos / 64, shift = pos % 64;
  uint64_t v = k[limb] >> shift;
  if (shift > 64 - kWindow && limb < 3) v |= k[limb + 1] << (64 - shift);
  return v & ((uint64_t(1) << kWindow) - 1);
}

// k·G in projective coordinates for k below 2^256. k is recoded into signed digits d_i in
// [-15, 16] with k = sum d_i·32^i, and each digit adds ±|d_i|·32^i·G from the table: every
// digit takes the same steps, its sign and magnitude only select by masks.
void MultiplyBase(Point& out, const Limbs& k) {
  const Table& table = GeneratorTable();
  Point acc{{}, kP.one, {}};
  Point sum;
  Affine entry;
  Limbs minus_y;
  uint64_t carry = 0;
  for (size_t i = 0; i < kDigits; ++i) {
    const uint64_t v = Window(k, kWindow * i) + carry;  // 0..32
    carry = (uint64_t(16) - v) >> 63;                    // v > 16: borrow 32 from the next
    const uint64_t digit = v - (carry << kWindow);       // two's complement of -15..16
    const uint64_t negative = uint64_t(0) - (digit >> 63);
    const uint64_t magnitude = (digit ^ negative) - negative;
    Lookup(entry, table.entry[i], magnitude);
    Sub(minus_y, Limbs{}, entry.y);
    Select(entry.y, negative, minus_y, entry.y);
    AddMixed(sum, acc, entry);
    const uint64_t zero = ZeroMask(magnitude);
    Select(acc.x, zero, acc.x, sum.x);
    Select(acc.y, zero, acc.y, sum.y);
    Select(acc.z, zero, acc.z, sum.z);
  }
  out = acc;
  common::Wipe(&acc, sizeof acc);
  common::Wipe(&sum, sizeof sum);
  common::Wipe(&entry, sizeof entry);
  common::Wipe(&minus_y, sizeof minus_y);
  common::Wipe(&carry, sizeof carry);
}

// Jacobian coordinates (X/Z^2, Y/Z^3) for the verification's variable-time walk; Z = 0 is the
// point at infinity.
struct Jacobian {
  Limbs x, y, z;
};

inline void Sqr(Limbs& o, const Limbs& a) { FieldP::Sqr(o, a); }

bool IsZero(const Limbs& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

// 2P for a = -3 (Bernstein and Lange's dbl-2001-b); the point at infinity stays there.
[[gnu::noinline]] void Double(Jacobian& p) {
  Limbs delta, gamma, beta, alpha, t, u;
  Sqr(delta, p.z);
  Sqr(gamma, p.y);
  Mul(beta, p.x, gamma);
  Sub(t, p.x, delta);
  Add(u, p.x, delta);
  Mul(alpha, t, u);
  Add(t, alpha, alpha);
  Add(alpha, t, alpha);  // 3(X - delta)(X + delta)
  Add(t, p.y, p.z);
  Sqr(t, t);
  Sub(t, t, gamma);
  Sub(p.z, t, delta);  // (Y + Z)^2 - gamma - delta
  Add(beta, beta, beta);
  Add(beta, beta, beta);  // 4 beta
  Sqr(t, alpha);
  Add(u, beta, beta);
  Sub(p.x, t, u);  // alpha^2 - 8 beta
  Sub(t, beta, p.x);
  Mul(t, alpha, t);
  Sqr(gamma, gamma);
  Add(gamma, gamma, gamma);
  Add(gamma, gamma, gamma);
  Add(gamma, gamma, gamma);  // 8 gamma^2
  Sub(p.y, t, gamma);
}

// P + Q for an affine Q (madd-2007-bl), with the cases the formula leaves out: P at
// infinity, P = Q and P = -Q.
[[gnu::noinline]] void AddAffine(Jacobian& p, const AffinePoint& q) {
  if (IsZero(p.z)) {
    p = Jacobian{q.x, q.y, kP.one};
    return;
  }
  Limbs z1z1, u2, s2, h, hh, i, j, rr, v, t;
  Sqr(z1z1, p.z);
  Mul(u2, q.x, z1z1);
  Mul(s2, q.y, p.z);
  Mul(s2, s2, z1z1);
  Sub(h, u2, p.x);
  Sub(rr, s2, p.y);
  if (IsZero(h)) {
    if (IsZero(rr)) {
      Double(p);
    } else {
      p.z = Limbs{};
    }
    return;
  }
  Add(rr, rr, rr);
  Sqr(hh, h);
  Add(i, hh, hh);
  Add(i, i, i);
  Mul(j, h, i);
  Mul(v, p.x, i);
  Sqr(t, rr);
  Sub(t, t, j);
  Sub(t, t, v);
  Sub(t, t, v);  // X3 = rr^2 - J - 2V
  Limbs y1j;
  Mul(y1j, p.y, j);
  Add(y1j, y1j, y1j);
  Sub(v, v, t);
  Mul(v, rr, v);
  Sub(p.y, v, y1j);  // Y3 = rr(V - X3) - 2 Y1 J
  Add(u2, p.z, h);
  Sqr(u2, u2);
  Sub(u2, u2, z1z1);
  Sub(p.z, u2, hh);  // Z3 = (Z1 + H)^2 - Z1Z1 - HH
  p.x = t;
}

AffinePoint Negated(const AffinePoint& a) {
  AffinePoint out{a.x, {}};
  Sub(out.y, Limbs{}, a.y);
  return out;
}

// The width-5 non-adjacent form of k below n: digits odd in [-15, 15] or 0, least
// significant first; returns the number of digits.
size_t NonAdjacentForm(Limbs k, int8_t (&digits)[258]) {
  size_t count = 0;
  while (!IsZero(k)) {
    int digit = 0;
    if (k[0] & 1) {
      digit = int(k[0] & 31);
      if (digit > 16) digit -= 32;
      Limbs d{uint64_t(digit < 0 ? -digit : digit), 0, 0, 0};
      if (digit > 0) {
        SubBorrow(k, k, d);
      } else {
        AddCarry(k, k, d);  // k + 15 stays below 2^256 since k < n
      }
    }
    digits[count++] = int8_t(digit);
    for (size_t l = 0; l < 3; ++l) k[l] = (k[l] >> 1) | (k[l + 1] << 63);
    k[3] >>= 1;
  }
  return count;
}

}  // namespace

bool PrepareKey(const uint8_t x_bytes[32], const uint8_t y_bytes[32], KeyMultiples& multiples) {
  const Limbs x = FromBytes(x_bytes), y = FromBytes(y_bytes);
  if (!LessMask(x, kP.m) || !LessMask(y, kP.m)) return false;
  AffinePoint p;
  ToMont(p.x, x, kP);
  ToMont(p.y, y, kP);
  // y^2 = x^3 - 3x + b
  Limbs lhs, rhs, t;
  Sqr(lhs, p.y);
  Sqr(rhs, p.x);
  Mul(rhs, rhs, p.x);
  Add(t, p.x, p.x);
  Add(t, t, p.x);
  Sub(rhs, rhs, t);
  Add(rhs, rhs, kB);
  if (lhs != rhs) return false;
  // P, then 2P added to each odd multiple in turn; a point of prime order has no multiple
  // below 16 at infinity.
  Jacobian twice{p.x, p.y, kP.one};
  Double(twice);
  Limbs z_inv, z_inv2;
  Invert<FieldP>(z_inv, twice.z);
  Sqr(z_inv2, z_inv);
  AffinePoint two;
  Mul(two.x, twice.x, z_inv2);
  Mul(z_inv2, z_inv2, z_inv);
  Mul(two.y, twice.y, z_inv2);
  // (2i + 1)P = (2i - 1)P + 2P in Jacobian coordinates, then one shared inversion of their Z.
  std::array<Jacobian, std::tuple_size_v<KeyMultiples>> jacobian;
  jacobian[0] = Jacobian{p.x, p.y, kP.one};
  for (size_t i = 1; i < jacobian.size(); ++i) {
    jacobian[i] = jacobian[i - 1];
    AddAffine(jacobian[i], two);
  }
  std::array<Limbs, std::tuple_size_v<KeyMultiples>> prefix;
  Limbs acc = kP.one;
  for (size_t i = 0; i < jacobian.size(); ++i) {
    prefix[i] = acc;
    Mul(acc, acc, jacobian[i].z);
  }
  Invert<FieldP>(z_inv, acc);
  for (size_t i = jacobian.size(); i-- > 0;) {
    Limbs zi;
    Mul(zi, z_inv, prefix[i]);
    Mul(z_inv, z_inv, jacobian[i].z);
    Sqr(z_inv2, zi);
    Mul(multiples[i].x, jacobian[i].x, z_inv2);
    Mul(z_inv2, z_inv2, zi);
    Mul(multiples[i].y, jacobian[i].y, z_inv2);
  }
  return true;
}

bool VerifyWithKey(const KeyMultiples& key, const Limbs& e, const uint8_t r_bytes[32],
                   const uint8_t s_bytes[32]) {
  if (!ScalarInRange(r_bytes, false) || !ScalarInRange(s_bytes, false)) return false;
  const Limbs r = FromBytes(r_bytes), s = FromBytes(s_bytes);
  Limbs t;
  AddMod(t, r, s, kN);
  if (IsZero(t)) return false;
  // t·P by its non-adjacent form, then s·G added digit by digit from the generator's table.
  int8_t naf[258];
  const size_t count = NonAdjacentForm(t, naf);
  Jacobian acc{{}, kP.one, {}};
  for (size_t i = count; i-- > 0;) {
    Double(acc);
    const int digit = naf[i];
    if (digit > 0) AddAffine(acc, key[size_t(digit) / 2]);
    if (digit < 0) AddAffine(acc, Negated(key[size_t(-digit) / 2]));
  }
  const Table& table = GeneratorTable();
  uint64_t carry = 0;
  for (size_t i = 0; i < kDigits; ++i) {
    const uint64_t v = Window(s, kWindow * i) + carry;
    carry = v > 16 ? 1 : 0;
    const int digit = int(v) - int(carry << kWindow);
    const Affine& entry = table.entry[i][size_t(digit < 0 ? -digit : digit) - (digit != 0)];
    const AffinePoint q{entry.x, entry.y};
    if (digit > 0) AddAffine(acc, q);
    if (digit < 0) AddAffine(acc, Negated(q));
  }
  if (IsZero(acc.z)) return false;
  Limbs z_inv, x;
  Invert<FieldP>(z_inv, acc.z);
  Sqr(z_inv, z_inv);
  Mul(x, acc.x, z_inv);
  FromMont(x, x, kP);
  ReduceBelow2m(x, x, kN);
  Limbs v;
  AddMod(v, e, x, kN);
  return v == r;
}

uint64_t ScalarInRange(const uint8_t scalar[32], bool exclude_n_minus_1) {
  Limbs v = FromBytes(scalar);
  Limbs bound = kN.m;
  bound[0] -= exclude_n_minus_1 ? 1 : 0;  // n's low limb is odd: no borrow
  const uint64_t ok = ~IsZeroMask(v) & LessMask(v, bound);
  common::Wipe(&v, sizeof v);
  return ok;
}

void BaseMultiply(const uint8_t d[32], uint8_t x[32], uint8_t y[32]) {
  Limbs scalar = FromBytes(d);
  Point p;
  MultiplyBase(p, scalar);
  Limbs z_inv, ax, ay;
  Invert<FieldP>(z_inv, p.z);
  Mul(ax, p.x, z_inv);
  Mul(ay, p.y, z_inv);
  FromMont(ax, ax, kP);
  FromMont(ay, ay, kP);
  ToBytes(x, ax);
  ToBytes(y, ay);
  common::Wipe(&scalar, sizeof scalar);
  common::Wipe(&p, sizeof p);
  common::Wipe(&z_inv, sizeof z_inv);
}

Limbs DigestModOrder(std::string_view digest) {
  Limbs e{};
  const auto* bytes = reinterpret_cast<const uint8_t*>(digest.data());
  size_t len = digest.size();
  size_t chunk = len % 32 == 0 ? 32 : len % 32;
  for (size_t at = 0; at < len; at += chunk, chunk = 32) {
    uint8_t padded[32] = {};
    for (size_t i = 0; i < chunk; ++i) padded[32 - chunk + i] = bytes[at + i];
    Limbs part;
    ReduceBelow2m(part, FromBytes(padded), kN);
    // e·2^(8·chunk) + part, with the shift as a multiplication by 2^(8·chunk) mod n.
    Limbs shift{};
    if (chunk == 32) {
      shift = kN.r2;  // MontMul(e, R^2) = e·R
    } else {
      Limbs power{};
      power[chunk / 8] = uint64_t(1) << (8 * (chunk % 8));
      ToMont(shift, power, kN);  // MontMul(e, 2^(8c)·R) = e·2^(8c)
    }
    MontMul(e, e, shift, kN);
    AddMod(e, e, part, kN);
  }
  return e;
}

void InvertModOrder(Limbs& out, const Limbs& a) { Invert<FieldN>(out, a); }

uint64_t SignWithNonce(const uint8_t d[32], const Limbs& e, const uint8_t k[32], uint8_t r_out[32],
                       uint8_t s_out[32]) {
  struct Work {
    Limbs d, k, x1, r, rk, one_plus_d, inv, dm, km, rm, t, s;
    Point kg;
  } w;
  w.d = FromBytes(d);
  w.k = FromBytes(k);
  MultiplyBase(w.kg, w.k);
  Invert<FieldP>(w.inv, w.kg.z);
  Mul(w.x1, w.kg.x, w.inv);
  FromMont(w.x1, w.x1, kP);
  ReduceBelow2m(w.x1, w.x1, kN);  // x1 < p < 2n
  AddMod(w.r, e, w.x1, kN);
  AddMod(w.rk, w.r, w.k, kN);
  uint64_t bad = IsZeroMask(w.r) | IsZeroMask(w.rk);
  AddMod(w.one_plus_d, w.d, Limbs{1, 0, 0, 0}, kN);
  ToMont(w.one_plus_d, w.one_plus_d, kN);
  InvertModOrder(w.inv, w.one_plus_d);
  ToMont(w.dm, w.d, kN);
  ToMont(w.km, w.k, kN);
  ToMont(w.rm, w.r, kN);
  FieldN::Mul(w.t, w.rm, w.dm);
  SubMod(w.t, w.km, w.t, kN);
  FieldN::Mul(w.s, w.inv, w.t);
  FromMont(w.s, w.s, kN);
  bad |= IsZeroMask(w.s);
  ToBytes(r_out, w.r);
  ToBytes(s_out, w.s);
  common::Wipe(&w, sizeof w);
  return ~bad;
}

}  // namespace crypto::gm::ct
