// trovexacon-devchain-account: makes throwaway development accounts for the local chain.
//
//   trovexacon-devchain-account [--crypto xchain|gm] [--language 1|2] [--count N]
//   trovexacon-devchain-account [--crypto xchain|gm] --floor N
//
// Prints one line per account: the new mnemonic, a tab, its address. The mnemonics are meant
// for local development only (scripts/dev-run.sh writes them into the session's files); never
// use them for anything of value. The accounts are made by the same code as trovexacon-account's.
// With --floor it prints instead the crypto floor of one request, in CPU microseconds: one
// account derivation (every request), and one key read plus signature (every write), each the
// best average of five batches out of N runs; scripts/load-chain.sh compares against it.
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

#include "crypto/crypto_client.h"
#include "tools/account/account_tool.h"

namespace {

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int MeasureFloor(const crypto::CryptoClient& client, crypto::Suite suite, int language, int runs) {
  auto mnemonic = crypto::NewAccountMnemonic(suite, language);
  if (!mnemonic) return 1;
  auto account = client.RetrieveAccountByMnemonic(*mnemonic, language);
  if (!account) return 1;
  const std::string digest(32, '\x5a');
  // The floor is the cheapest of five batches: other work on the machine only adds to it.
  double derive = 1e9, sign = 1e9;
  const int batch = runs < 5 ? 1 : runs / 5;
  for (int b = 0; b < 5; ++b) {
    double t0 = CpuSeconds();
    for (int i = 0; i < batch; ++i) {
      if (!client.RetrieveAccountByMnemonic(*mnemonic, language)) return 1;
    }
    double t1 = CpuSeconds();
    for (int i = 0; i < batch; ++i) {
      auto key = client.GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey);
      if (!key || !client.SignECDSA(*key, digest)) return 1;
    }
    double t2 = CpuSeconds();
    derive = std::min(derive, (t1 - t0) / batch);
    sign = std::min(sign, (t2 - t1) / batch);
  }
  std::cout << "derive_cpu_us=" << derive * 1e6 << " sign_cpu_us=" << sign * 1e6 << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool gm = false;
  int language = crypto::kLanguageSimplifiedChinese;
  int count = 1;
  int floor_runs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--crypto" && i + 1 < argc) {
      gm = std::string(argv[++i]) == "gm";
    } else if (a == "--language" && i + 1 < argc) {
      language = std::atoi(argv[++i]);
    } else if (a == "--count" && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (a == "--floor" && i + 1 < argc) {
      floor_runs = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: trovexacon-devchain-account [--crypto xchain|gm] [--language 1|2] "
                   "[--count N]\n";
      return 2;
    }
  }
  const auto suite = gm ? crypto::Suite::kGm : crypto::Suite::kXchain;
  const auto client = gm ? crypto::NewGmCryptoClient() : crypto::NewXchainCryptoClient();
  if (floor_runs > 0) return MeasureFloor(*client, suite, language, floor_runs);
  for (int i = 0; i < count; ++i) {
    auto account = tools::MakeNewAccount({suite, language, 12});
    if (!account) {
      std::cerr << "trovexacon-devchain-account: " << account.error().text() << "\n";
      return 1;
    }
    std::cout << account->mnemonic.view() << "\t" << account->address << "\n";
  }
  return 0;
}
