/*
 * Assembles a 25-byte record and encodes it as Base58: the version at offset 0, the 20-byte hash
 * of the public point at 1 and the checksum at 21. The curve name decides the version and both
 * hash functions, and an unknown name is refused before anything is hashed.
 */
#include "crypto/account/address.h"

#include <algorithm>

#include "crypto/account/base58.h"
#include "crypto/hash.h"

namespace crypto::account {

common::Result<std::string> GetAddressFromPublicKey(std::string_view curve_name,
                                                    const std::array<uint8_t, 32>& x,
                                                    const std::array<uint8_t, 32>& y) {
  Suite suite;
  uint8_t version;
  if (curve_name == "P-256") {
    suite = Suite::kXchain;
    version = 1;
  } else if (curve_name == "SM2-P-256") {
    suite = Suite::kGm;
    version = 2;
  } else {
    return common::Fail("This cryptography[" + std::string(curve_name) +
                        "] has not been supported yet.");
  }
  // SEC 1 uncompressed point: always 65 bytes, whatever the coordinates' size.
  std::array<uint8_t, 65> point;
  // The marker 0x04 is followed by X at offsets 1 to 32 and Y at 33 to 64.
  point[0] = 0x04;
  std::copy(x.begin(), x.end(), point.begin() + 1);
  std::copy(y.begin(), y.end(), point.begin() + 33);
  Digest20 h = Ripemd160(AsText(SuiteHash(suite, AsText(point))));

  std::array<uint8_t, 25> raw;
  raw[0] = version;
  std::copy(h.begin(), h.end(), raw.begin() + 1);
  std::string_view body = AsText(raw.data(), 21);
  // The checksum covers the version and the hash, 21 bytes: one SM3 pass for kGm, two SHA-256
  // passes for kXchain. Only its first 4 bytes are kept.
  Digest32 check = suite == Suite::kGm ? Sm3(body) : Sha256(AsText(Sha256(body)));
  std::copy_n(check.begin(), 4, raw.begin() + 21);
  return Base58Encode(AsText(raw));
}

}  // namespace crypto::account
