// The gm suite: SM2 keys, SM3 checksums and addresses, the SM2 signature.
#include "crypto/account/account.h"
#include "crypto/account/jsonkey.h"
#include "crypto/crypto_client.h"
#include "crypto/gm/sm2.h"

namespace crypto {
namespace {

// Keeps no state of its own: the account methods pass kGm to functions that take the suite as an
// argument, while signing goes to the SM2 code.
class GmCryptoClient final : public CryptoClient {
 public:
  common::Result<ECDSAAccount> RetrieveAccountByMnemonic(std::string_view mnemonic,
                                                         int language) const override {
    return account::GenerateAccountByMnemonic(Suite::kGm, mnemonic, language);
  }
  common::Result<PrivateKey> GetEcdsaPrivateKeyFromJsonStr(std::string_view json) const override {
    return account::GetEcdsaPrivateKeyFromJson(Suite::kGm, json);
  }
  common::Result<std::string> SignECDSA(const PrivateKey& key,
                                        std::string_view digest) const override {
    // The digest goes on unhashed, and SignSm2 checks the key's curve before it loads D.
    return gm::SignSm2(key, digest);
  }
};

}  // namespace

std::unique_ptr<CryptoClient> NewGmCryptoClient() { return std::make_unique<GmCryptoClient>(); }

}  // namespace crypto
