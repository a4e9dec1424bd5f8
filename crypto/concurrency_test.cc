#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto_client.h"
#include "crypto/public_key.h"

namespace crypto {
namespace {

// Request threads derive, read keys and sign at the same time; the shared
// curve objects, word lists and per-thread signing keys must not interfere.
TEST(Concurrency, ThreadsDeriveAndSignTogether) {
  struct Prepared {
    Suite suite;
    std::string mnemonic, public_key;
  };
  std::vector<Prepared> accounts;
  for (Suite suite : {Suite::kXchain, Suite::kGm}) {
    for (int i = 0; i < 2; ++i) {
      std::string m = NewAccountMnemonic(suite, kLanguageSimplifiedChinese).value();
      auto client = suite == Suite::kGm ? NewGmCryptoClient() : NewXchainCryptoClient();
      accounts.push_back(
          {suite, m,
           client->RetrieveAccountByMnemonic(m, kLanguageSimplifiedChinese)->JsonPublicKey});
    }
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        // There are four accounts, two per suite: thread 0 takes 0, 1, 2, 3, 0, 1, so every thread
        // changes suite as it goes, and threads 0 and 4 take the same account in the same round.
        const Prepared& p = accounts[size_t(t + round) % accounts.size()];
        auto client = p.suite == Suite::kGm ? NewGmCryptoClient() : NewXchainCryptoClient();
        auto account = client->RetrieveAccountByMnemonic(p.mnemonic, kLanguageSimplifiedChinese);
        if (!account || account->JsonPublicKey != p.public_key) {
          ++failures;
          continue;
        }
        auto key = client->GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey);
        // Rounds stay below 16, so all 48 digests differ; the largest byte is 7 * 16 + 5 = 117.
        std::string digest(32, char(t * 16 + round));
        auto sig = key ? client->SignECDSA(*key, digest) : common::Result<std::string>();
        auto ok = sig ? VerifySignature(p.public_key, digest, *sig) : common::Result<bool>(false);
        if (!ok || !*ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// One key read once, as the local chain keeps it, verifies on many threads at once: an SM2 key
// lends its idle verifiers to one call at a time, and each answer stays the call's own.
TEST(Concurrency, ThreadsVerifyWithOneKey) {
  auto client = NewGmCryptoClient();
  auto account = client->RetrieveAccountByMnemonic(
      NewAccountMnemonic(Suite::kGm, kLanguageSimplifiedChinese).value(),
      kLanguageSimplifiedChinese);
  ASSERT_TRUE(account);
  auto key = client->GetEcdsaPrivateKeyFromJsonStr(account->JsonPrivateKey).value();
  const PublicKey shared = PublicKey::FromJson(account->JsonPublicKey).value();
  std::vector<std::string> digests, signatures;
  for (int i = 0; i < 4; ++i) {
    digests.emplace_back(32, char(i + 1));
    signatures.push_back(client->SignECDSA(key, digests.back()).value());
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        const size_t i = size_t(t + round) % digests.size();
        const size_t other = (i + 1) % digests.size();
        auto good = shared.Verify(digests[i], signatures[i]);
        auto bad = shared.Verify(digests[other], signatures[i]);
        if (!good || !*good || !bad || *bad) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace crypto
