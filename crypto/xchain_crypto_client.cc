// The xchain suite: NIST P-256 keys, SHA-256 checksums and addresses, ECDSA.
#include "crypto/account/account.h"
#include "crypto/account/jsonkey.h"
#include "crypto/crypto_client.h"
#include "crypto/sign/ecdsa.h"

namespace crypto {
namespace {

// Holds no state: each method forwards to a free function, and the two that build or read keys
// pass Suite::kXchain along.
class XchainCryptoClient final : public CryptoClient {
 public:
  common::Result<ECDSAAccount> RetrieveAccountByMnemonic(std::string_view mnemonic,
                                                         int language) const override {
    return account::GenerateAccountByMnemonic(Suite::kXchain, mnemonic, language);
  }
  common::Result<PrivateKey> GetEcdsaPrivateKeyFromJsonStr(std::string_view json) const override {
    return account::GetEcdsaPrivateKeyFromJson(Suite::kXchain, json);
  }
  common::Result<std::string> SignECDSA(const PrivateKey& key,
                                        std::string_view digest) const override {
    // The digest is passed on as given, with no hashing here, so the caller hashes the message
    // first.
    return sign::SignEcdsaP256(key, digest);
  }
};

}  // namespace

std::unique_ptr<CryptoClient> NewXchainCryptoClient() {
  // The class is local to this file, so other code obtains it only through this factory.
  return std::make_unique<XchainCryptoClient>();
}

}  // namespace crypto
