// RIPEMD160() is deprecated in OpenSSL 3; it serves only where the default
// provider lacks RIPEMD-160 (releases before 3.0.7 kept it in the legacy one).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace crypto {
namespace {

template <size_t N>
std::array<uint8_t, N> EvpDigest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  // A digest of bytes in memory fails only when the algorithm is unavailable,
  // which is a broken installation, not a condition a caller can handle.
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 ||
      len != N) {
    std::abort();
  }
  return out;
}

// Fetched once: implicit fetching on every call costs more than hashing 65 bytes.
const EVP_MD* FetchedMd(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) ERR_clear_error();
  return md;
}

}  // namespace

Digest32 Sha256(std::string_view data) {
  Digest32 out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

Digest32 Sm3(std::string_view data) {
  static const EVP_MD* md = FetchedMd("SM3");
  return EvpDigest<32>(md, data);
}

Digest20 Ripemd160(std::string_view data) {
  static const EVP_MD* md = FetchedMd("RIPEMD160");
  if (md == nullptr) {
    Digest20 out{};
    RIPEMD160(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
    return out;
  }
  return EvpDigest<20>(md, data);
}

Digest32 SuiteHash(Suite suite, std::string_view data) {
  return suite == Suite::kGm ? Sm3(data) : Sha256(data);
}

}  // namespace crypto
