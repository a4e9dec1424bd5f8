// The EC_KEY API is deprecated in OpenSSL 3 but is the cheap way to sign with
// a key read from JSON: a provider key costs a group rebuild per signature.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/sign/ecdsa.h"

#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include "common/owned.h"
#include "crypto/ec_internal.h"
#include "crypto/openssl_error.h"
#include "crypto/public_key.h"
#include "crypto/sign/der.h"

namespace crypto::sign {
namespace {

using internal::Magnitude;
using internal::OpenSslError;

using EcKeyPtr = common::Owned<EC_KEY, EC_KEY_free>;
using SigPtr = common::Owned<ECDSA_SIG, ECDSA_SIG_free>;

EcKeyPtr NewP256Key() {
  EcKeyPtr key(EC_KEY_new());
  if (key && EC_KEY_set_group(key.get(), internal::CurveOf(Suite::kXchain).group) != 1) {
    key.reset();
  }
  return key;
}

}  // namespace

common::Status CheckSigningKey(const PrivateKey& key, std::string_view curve_name) {
  const PrivateKey::Impl& k = key.impl();
  if (!k.x || !k.y || k.curve != curve_name) {
    return common::Fail("This cryptography curve[" + k.curve + "] has not been supported yet.");
  }
  if (!k.d) return common::Fail("Param D cannot be nil.");
  return {};
}

common::Result<std::string> SignEcdsaP256(const PrivateKey& key, std::string_view digest) {
  const internal::Curve& curve = internal::CurveOf(Suite::kXchain);
  if (auto ok = CheckSigningKey(key, curve.name); !ok) return common::Fail(ok.error());
  // One key object per thread, its group set once: only D changes per call.
  thread_local EcKeyPtr prepared = NewP256Key();
  if (!prepared) return common::Fail("cannot prepare the signing key");
  internal::BnPtr d(BN_secure_new());
  if (!d || BN_bin2bn(key.impl().d->data(), 32, d.get()) == nullptr) {
    return common::Fail("cannot prepare the signing key");
  }
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), curve.order) >= 0) {
    return common::Fail("Param D is out of range.");
  }
  if (EC_KEY_set_private_key(prepared.get(), d.get()) != 1) {
    return common::Fail(OpenSslError("cannot prepare the signing key"));
  }
  SigPtr sig(ECDSA_do_sign(
      reinterpret_cast<const uint8_t*>(digest.data()), int(digest.size()), prepared.get()));
  EC_KEY_set_private_key(prepared.get(), nullptr);  // frees and wipes the copy of D
  if (!sig) return common::Fail(OpenSslError("ECDSA signing failed"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  return EncodeDerSignature(Magnitude(r), Magnitude(s));
}

common::Result<bool> VerifyEcdsaP256(const std::array<uint8_t, 32>& x,
                                     const std::array<uint8_t, 32>& y, std::string_view digest,
                                     std::string_view der) {
  auto key = PublicKey::FromPoint(Suite::kXchain, x, y);
  if (!key) return common::Fail(key.error());
  return key->Verify(digest, der);
}

}  // namespace crypto::sign
