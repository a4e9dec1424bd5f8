#include "crypto/crypto_client.h"

#include <gtest/gtest.h>

namespace crypto {
namespace {

struct SuiteCase {
  const char* name;
  Suite suite;
  std::unique_ptr<CryptoClient> (*make)();
};
const SuiteCase kSuites[] = {{"xchain", Suite::kXchain, NewXchainCryptoClient},
                             {"gm", Suite::kGm, NewGmCryptoClient}};

TEST(CryptoClient, NewMnemonicDerivesSignsAndVerifies) {
  for (const SuiteCase& sc : kSuites) {
    for (int language : {kLanguageSimplifiedChinese, kLanguageEnglish}) {
      SCOPED_TRACE(std::string(sc.name) + " language " + std::to_string(language));
      auto client = sc.make();
      auto mnemonic = NewAccountMnemonic(sc.suite, language);
      ASSERT_TRUE(mnemonic.has_value()) << mnemonic.error().text();
      auto account = client->RetrieveAccountByMnemonic(*mnemonic, language);
      ASSERT_TRUE(account.has_value()) << account.error().text();
      EXPECT_EQ(account->EntropyByte.size(), 40u);
      EXPECT_EQ(account->Mnemonic, *mnemonic);
      auto address = AddressFromKeyJson(account->JsonPublicKey);
      ASSERT_TRUE(address.has_value()) << address.error().text();
      EXPECT_EQ(*address, account->Address);
      auto key = client->GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey);
      ASSERT_TRUE(key.has_value()) << key.error().text();
      const std::string digest(32, '\x5a');
      auto sig = client->SignECDSA(*key, digest);
      ASSERT_TRUE(sig.has_value()) << sig.error().text();
      auto ok = VerifySignature(account->JsonPublicKey, digest, *sig);
      ASSERT_TRUE(ok.has_value()) << ok.error().text();
      EXPECT_TRUE(*ok);
      auto bad = VerifySignature(account->JsonPublicKey, std::string(32, '\x5b'), *sig);
      ASSERT_TRUE(bad.has_value());
      EXPECT_FALSE(*bad);
    }
  }
}

}  // namespace
}  // namespace crypto
