// Fuzz target of the key JSON reader: every input is a key text. A key that decodes is used as
// the signing path uses it (a signature over a fixed digest with the suite its curve names), and
// its address and signature check run over the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/account/jsonkey.h"
#include "crypto/crypto_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  if (!crypto::account::DecodeKeyJson(json)) return 0;

  const std::string digest(32, '\x5a');
  for (auto suite : {crypto::Suite::kXchain, crypto::Suite::kGm}) {
    auto client =
        suite == crypto::Suite::kGm ? crypto::NewGmCryptoClient() : crypto::NewXchainCryptoClient();
    auto key = client->GetEcdsaPrivateKeyFromJsonStr(json);
    if (!key) continue;
    auto signature = client->SignECDSA(*key, digest);
    if (signature) (void)crypto::VerifySignature(json, digest, *signature);
  }
  (void)crypto::AddressFromKeyJson(json);
  return 0;
}
