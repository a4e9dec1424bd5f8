#include "crypto/hash.h"

#include <openssl/evp.h>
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
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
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
  return EvpDigest<20>(md, data);
}

Digest32 SuiteHash(Suite suite, std::string_view data) {
  return suite == Suite::kGm ? Sm3(data) : Sha256(data);
}

}  // namespace crypto
