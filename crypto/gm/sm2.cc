// SignECDSA and signature verification of the gm suite on sm2_group.h.
#include "crypto/gm/sm2.h"

#include "crypto/gm/sm2_group.h"
#include "crypto/private_key_impl.h"
#include "crypto/sign/ecdsa.h"

namespace crypto::gm {

common::Result<std::string> SignSm2(const PrivateKey& key, std::string_view digest) {
  // The check must come first: signing dereferences the key's scalar d, and a refused key returns
  // here with its error unchanged.
  if (auto ok = sign::CheckSigningKey(key, "SM2-P-256"); !ok) return common::Fail(ok.error());
  return SignDigest(*key.impl().d, digest);
}

common::Result<bool> VerifySm2(const std::array<uint8_t, 32>& x, const std::array<uint8_t, 32>& y,
                               std::string_view digest, std::string_view der) {
  auto point = Sm2Point::From(x, y);
  // A failure here concerns only x and y; the digest and the DER signature have not been looked at
  // yet.
  if (!point) return common::Fail(point.error());
  return (*point)->Verify(digest, der);
}

}  // namespace crypto::gm
