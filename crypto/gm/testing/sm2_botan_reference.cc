// Botan's SM2 for the tests and benchmarks (sm2_botan_reference.h).
#include "crypto/gm/testing/sm2_botan_reference.h"

#include <botan/bigint.h>
#include <botan/ec_group.h>
#include <botan/point_gfp.h>
#include <botan/pubkey.h>
#include <botan/rng.h>
#include <botan/sm2.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/owned.h"
#include "crypto/sign/der.h"

namespace crypto::gm {
namespace {

using Botan::BigInt;
using Botan::EC_Group;
using Botan::PointGFp;

// Built once and shared read-only: Botan's group keeps the generator's table, made when the
// group is built, and its const operations may run on many threads at once.
const EC_Group& Group() {
  static const EC_Group group("sm2p256v1");
  return group;
}

const BigInt& OrderMinus1() {
  static const BigInt n_minus_1 = Group().get_order() - 1;
  return n_minus_1;
}

// Botan's random source for k and for the blinding: OpenSSL's private generator, the source
// every other secret of this process comes from.
class OpenSslRandom final : public Botan::RandomNumberGenerator {
 public:
  void randomize(uint8_t out[], size_t len) override {
    if (RAND_priv_bytes(out, int(len)) != 1) throw std::runtime_error("random source failure");
  }
  bool accepts_input() const override { return false; }
  void add_entropy(const uint8_t[], size_t) override {}
  std::string name() const override { return "OpenSSL RAND_priv_bytes"; }
  void clear() override {}
  bool is_seeded() const override { return true; }
};

BigInt FromBytes(std::string_view bytes) {
  return BigInt(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

BigInt FromBytes(const Bytes32& bytes) { return BigInt(bytes.data(), bytes.size()); }

// The minimal big-endian bytes of a public value, as the DER writer takes them.
std::string Magnitude(const BigInt& v) {
  std::string out(v.bytes(), '\0');
  v.binary_encode(reinterpret_cast<uint8_t*>(out.data()), out.size());
  return out;
}

void Encode32(const BigInt& v, Bytes32& out) { v.binary_encode(out.data(), out.size()); }

common::Error SignFailure(const std::string& cause) {
  return common::Error("Failed to sign the msg [" + cause + "]");
}

// D read into wiped storage and checked to lie in [1, n - 2]: 1 + D must be invertible.
std::optional<BigInt> SigningScalar(const Bytes32& d_bytes) {
  BigInt d = FromBytes(d_bytes);
  if (d.is_zero() || d >= OrderMinus1()) return std::nullopt;
  return d;
}

using Bn = common::Owned<BIGNUM, BN_clear_free>;
using BnCtx = common::Owned<BN_CTX, BN_CTX_free>;

// (1 + D)^-1 mod n as (1 + D)^(n - 2) by OpenSSL's constant-time Montgomery exponentiation,
// which is cheaper than Botan's constant-time inversion. D is in [1, n - 2], so 1 + D is not
// 0 mod n.
std::optional<BigInt> InverseOfOnePlus(const Bytes32& d_bytes) {
  struct Order {
    Bn n, n_minus_2;
    common::Owned<BN_MONT_CTX, BN_MONT_CTX_free> mont;
  };
  static const Order order = [] {
    uint8_t bytes[32];
    Group().get_order().binary_encode(bytes, sizeof bytes);
    Order o{Bn(BN_bin2bn(bytes, sizeof bytes, nullptr)),
            Bn(BN_bin2bn(bytes, sizeof bytes, nullptr)),
            common::Owned<BN_MONT_CTX, BN_MONT_CTX_free>(BN_MONT_CTX_new())};
    BnCtx ctx(BN_CTX_new());
    if (!o.n || !o.n_minus_2 || !o.mont || !ctx || BN_sub_word(o.n_minus_2.get(), 2) != 1 ||
        BN_MONT_CTX_set(o.mont.get(), o.n.get(), ctx.get()) != 1) {
      o.mont.reset();
    }
    return o;
  }();
  BnCtx ctx(BN_CTX_secure_new());
  Bn a(BN_secure_new()), inv(BN_secure_new());
  if (!order.mont || !ctx || !a || !inv) return std::nullopt;
  BN_set_flags(a.get(), BN_FLG_CONSTTIME);
  if (BN_bin2bn(d_bytes.data(), int(d_bytes.size()), a.get()) == nullptr ||
      BN_add_word(a.get(), 1) != 1 ||
      BN_mod_exp_mont_consttime(inv.get(), a.get(), order.n_minus_2.get(), order.n.get(), ctx.get(),
                                order.mont.get()) != 1) {
    return std::nullopt;
  }
  uint8_t bytes[32];
  if (BN_bn2binpad(inv.get(), bytes, sizeof bytes) != int(sizeof bytes)) return std::nullopt;
  BigInt out(bytes, sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return out;
}

struct Signature {
  BigInt r, s;
};

// One try of the signing equation with the nonce k in [1, n - 1]; nothing when k gives r = 0,
// r + k = n or s = 0, so that the caller draws another.
std::optional<Signature> SignOnce(const BigInt& d, const BigInt& inv_1_plus_d, const BigInt& e,
                                  const BigInt& k, Botan::RandomNumberGenerator& rng,
                                  std::vector<BigInt>& ws) {
  const EC_Group& group = Group();
  const BigInt& n = group.get_order();
  BigInt r = group.mod_order(group.blinded_base_point_multiply_x(k, rng, ws) + e);
  if (r.is_zero() || r + k == n) return std::nullopt;
  // k + n - (r·D mod n) stays positive, so the reduction never meets a negative value.
  BigInt s = group.multiply_mod_order(inv_1_plus_d,
                                      group.mod_order(k + n - group.multiply_mod_order(r, d)));
  if (s.is_zero()) return std::nullopt;
  return Signature{std::move(r), std::move(s)};
}

common::Result<std::string> Sign(const Bytes32& d_bytes, std::string_view digest,
                                 const Bytes32* given_k) {
  try {
    auto d = SigningScalar(d_bytes);
    if (!d) return common::Fail("Param D is out of range.");
    const EC_Group& group = Group();
    const BigInt e = group.mod_order(FromBytes(digest));
    const auto inv = InverseOfOnePlus(d_bytes);
    if (!inv) return common::Fail(SignFailure("cannot invert 1 + D"));
    OpenSslRandom rng;
    std::vector<BigInt> ws;
    if (given_k != nullptr) {
      const BigInt k = FromBytes(*given_k);
      if (k.is_zero() || k >= group.get_order())
        return common::Fail(SignFailure("k is out of range"));
      auto sig = SignOnce(*d, *inv, e, k, rng, ws);
      if (!sig) return common::Fail(SignFailure("k gives no signature"));
      return sign::EncodeDerSignature(Magnitude(sig->r), Magnitude(sig->s));
    }
    for (;;) {
      const BigInt k = group.random_scalar(rng);
      if (auto sig = SignOnce(*d, *inv, e, k, rng, ws)) {
        return sign::EncodeDerSignature(Magnitude(sig->r), Magnitude(sig->s));
      }
    }
  } catch (const std::exception& ex) {
    return common::Fail(SignFailure(std::string("SM2 signing failed: ") + ex.what()));
  }
}

}  // namespace

common::Status PublicPointOfWithBotan(const Bytes32& d_bytes, Bytes32& x, Bytes32& y) {
  try {
    const BigInt d = FromBytes(d_bytes);
    if (d.is_zero() || d >= Group().get_order()) return common::Fail("Param D is out of range.");
    OpenSslRandom rng;
    std::vector<BigInt> ws;
    PointGFp p = Group().blinded_base_point_multiply(d, rng, ws);
    if (p.is_zero()) return common::Fail("cannot derive the public key");
    p.force_affine();  // one inversion for both coordinates
    Encode32(p.get_affine_x(), x);
    Encode32(p.get_affine_y(), y);
    return {};
  } catch (const std::exception& ex) {
    return common::Fail(std::string("cannot derive the public key: ") + ex.what());
  }
}

common::Result<std::string> SignDigestWithBotan(const Bytes32& d, std::string_view digest) {
  return Sign(d, digest, nullptr);
}

common::Result<std::string> SignDigestWithBotanAndNonce(const Bytes32& d, std::string_view digest,
                                                        const Bytes32& k) {
  return Sign(d, digest, &k);
}

// Botan's SM2 key, made when the point is read. A verifier of Botan's SM2 keeps the key's point
// and the generator combined in a small table of their sums, made when it is built; with the
// "Raw" hash it takes the message bytes as e (the identifier is then unused). Verifiers hold
// state during a call, so each call takes one from the key's idle list, or builds one, and
// puts it back.
struct BotanSm2Verifier::Impl {
  static constexpr size_t kIdleVerifiers = 16;
  explicit Impl(Botan::SM2_PublicKey k) : key(std::move(k)) {}
  const Botan::SM2_PublicKey key;
  std::mutex mu;
  std::vector<std::unique_ptr<Botan::PK_Verifier>> idle;  // guarded by mu
};

BotanSm2Verifier::BotanSm2Verifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BotanSm2Verifier::~BotanSm2Verifier() = default;

common::Result<std::unique_ptr<const BotanSm2Verifier>> BotanSm2Verifier::From(const Bytes32& x,
                                                                               const Bytes32& y) {
  const common::Error not_a_point("the public key is not a point of curve SM2-P-256");
  try {
    const BigInt bx = FromBytes(x), by = FromBytes(y);
    if (bx >= Group().get_p() || by >= Group().get_p()) return common::Fail(not_a_point);
    PointGFp p = Group().point(bx, by);
    if (p.is_zero() || !p.on_the_curve()) return common::Fail(not_a_point);
    return std::make_unique<const BotanSm2Verifier>(
        std::make_unique<Impl>(Botan::SM2_PublicKey(Group(), p)));
  } catch (const std::exception&) {
    return common::Fail(not_a_point);
  }
}

common::Result<bool> BotanSm2Verifier::Verify(std::string_view digest, std::string_view der) const {
  auto raw = sign::DecodeDerSignature(der);
  if (!raw) return false;
  try {
    const BigInt& n = Group().get_order();
    const BigInt r = FromBytes(raw->r), s = FromBytes(raw->s);
    // Checked here too, so that both fit the verifier's fixed 32-byte halves.
    if (r.is_zero() || s.is_zero() || r >= n || s >= n) return false;
    uint8_t sig[64];
    r.binary_encode(sig, 32);
    s.binary_encode(sig + 32, 32);
    std::unique_ptr<Botan::PK_Verifier> verifier;
    {
      std::lock_guard lock(impl_->mu);
      if (!impl_->idle.empty()) {
        verifier = std::move(impl_->idle.back());
        impl_->idle.pop_back();
      }
    }
    if (!verifier) {
      verifier = std::make_unique<Botan::PK_Verifier>(impl_->key, "1234567812345678,Raw",
                                                      Botan::IEEE_1363);
    }
    // t = (r + s) mod n is not 0 and (e + x(s·G + t·P)) mod n equals r.
    const bool ok = verifier->verify_message(reinterpret_cast<const uint8_t*>(digest.data()),
                                             digest.size(), sig, sizeof sig);
    std::lock_guard lock(impl_->mu);
    if (impl_->idle.size() < Impl::kIdleVerifiers) impl_->idle.push_back(std::move(verifier));
    return ok;
  } catch (const std::exception& ex) {
    // A verifier that threw is dropped with its state.
    return common::Fail(std::string("SM2 arithmetic failed: ") + ex.what());
  }
}

}  // namespace crypto::gm
