// trovexacon-devchain-account: makes throwaway development accounts for the local chain.
//
//   trovexacon-devchain-account [--crypto xchain|gm] [--language 1|2] [--count N]
//
// Prints one line per account: the new mnemonic, a tab, its address. The mnemonics are meant
// for local development only (scripts/dev-run.sh writes them into the session's files); never
// use them for anything of value.
#include <cstdlib>
#include <iostream>
#include <string>

#include "crypto/crypto_client.h"

int main(int argc, char** argv) {
  bool gm = false;
  int language = crypto::kLanguageSimplifiedChinese;
  int count = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--crypto" && i + 1 < argc) {
      gm = std::string(argv[++i]) == "gm";
    } else if (a == "--language" && i + 1 < argc) {
      language = std::atoi(argv[++i]);
    } else if (a == "--count" && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: trovexacon-devchain-account [--crypto xchain|gm] [--language 1|2] "
                   "[--count N]\n";
      return 2;
    }
  }
  const auto suite = gm ? crypto::Suite::kGm : crypto::Suite::kXchain;
  const auto client = gm ? crypto::NewGmCryptoClient() : crypto::NewXchainCryptoClient();
  for (int i = 0; i < count; ++i) {
    auto mnemonic = crypto::NewAccountMnemonic(suite, language);
    if (!mnemonic) {
      std::cerr << "trovexacon-devchain-account: " << mnemonic.error().text() << "\n";
      return 1;
    }
    auto account = client->RetrieveAccountByMnemonic(*mnemonic, language);
    if (!account) {
      std::cerr << "trovexacon-devchain-account: " << account.error().text() << "\n";
      return 1;
    }
    std::cout << *mnemonic << "\t" << account->Address << "\n";
  }
  return 0;
}
