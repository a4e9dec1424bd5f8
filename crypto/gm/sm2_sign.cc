// The secret-scalar operations of the gm suite on the constant-time arithmetic of sm2_ct.h:
// the public point of D and the signature. Range checks and retries decide on masks only
// once they are final; D's and k's bytes live in stack buffers wiped before return.
#include <openssl/rand.h>

#include <string>

#include "common/secret.h"
#include "crypto/gm/sm2_ct.h"
#include "crypto/gm/sm2_group.h"
#include "crypto/sign/der.h"

namespace crypto::gm {
namespace {

common::Error SignFailure(const std::string& cause) {
  return common::Error("Failed to sign the msg [" + cause + "]");
}

// The minimal big-endian bytes of a public value, as the DER writer takes them.
std::string Magnitude(const uint8_t (&v)[32]) {
  size_t at = 0;
  while (at < 31 && v[at] == 0) ++at;
  return std::string(reinterpret_cast<const char*>(v) + at, 32 - at);
}

// A nonce and a signature attempt's output, wiped when it goes out of scope.
struct Attempt {
  uint8_t k[32];
  uint8_t r[32], s[32];
  ~Attempt() { common::Wipe(k, sizeof k); }
};

}  // namespace

common::Status PublicPointOf(const Bytes32& d, Bytes32& x, Bytes32& y) {
  if (ct::ScalarInRange(d.data(), /*exclude_n_minus_1=*/false) == 0) {
    return common::Fail("Param D is out of range.");
  }
  ct::BaseMultiply(d.data(), x.data(), y.data());
  return {};
}

common::Result<std::string> SignDigest(const Bytes32& d, std::string_view digest) {
  if (ct::ScalarInRange(d.data(), /*exclude_n_minus_1=*/true) == 0) {
    return common::Fail("Param D is out of range.");
  }
  const ct::Limbs e = ct::DigestModOrder(digest);
  Attempt a;
  for (;;) {
    // k uniform in [1, n - 1]: 256 random bits, drawn again when outside.
    if (RAND_priv_bytes(a.k, sizeof a.k) != 1) {
      return common::Fail(SignFailure("random source failure"));
    }
    if (ct::ScalarInRange(a.k, /*exclude_n_minus_1=*/false) == 0) continue;
    if (ct::SignWithNonce(d.data(), e, a.k, a.r, a.s) != 0) {
      return sign::EncodeDerSignature(Magnitude(a.r), Magnitude(a.s));
    }
  }
}

common::Result<std::string> SignDigestWithNonce(const Bytes32& d, std::string_view digest,
                                                const Bytes32& k) {
  if (ct::ScalarInRange(d.data(), /*exclude_n_minus_1=*/true) == 0) {
    return common::Fail("Param D is out of range.");
  }
  if (ct::ScalarInRange(k.data(), /*exclude_n_minus_1=*/false) == 0) {
    return common::Fail(SignFailure("k is out of range"));
  }
  Attempt a;
  if (ct::SignWithNonce(d.data(), ct::DigestModOrder(digest), k.data(), a.r, a.s) == 0) {
    return common::Fail(SignFailure("k gives no signature"));
  }
  return sign::EncodeDerSignature(Magnitude(a.r), Magnitude(a.s));
}

}  // namespace crypto::gm
