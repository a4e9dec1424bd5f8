// Constant-time SM2 fixed-base multiplication and signature: the contract is in sm2_ct.h.
#include "crypto/gm/sm2_ct.h"

#include <memory>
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
// every projective P, the point at infinity included.
void AddMixed(Point& out, const Point& p, const Affine& q) {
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

}  // namespace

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
