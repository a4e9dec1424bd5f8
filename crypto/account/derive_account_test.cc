#include "crypto/account/derive_account.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/account/account.h"

namespace crypto::account {
namespace {

constexpr int kZh = kLanguageSimplifiedChinese;

// The outcome of one staged derivation, waited for by the test.
struct Outcome {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<common::Result<ECDSAAccount>> result;
  bool on_worker = false;

  AccountDone Done(const hdwallet::DerivePool& pool) {
    return [this, &pool](common::Result<ECDSAAccount> r) {
      std::lock_guard lock(mu);
      on_worker = pool.OnWorker();
      result = std::move(r);
      changed.notify_all();
    };
  }
  const common::Result<ECDSAAccount>& Wait() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return result.has_value(); });
    return *result;
  }
};

// Accounts of both suites queued together on one pool (batched wherever the CPU
// has lanes) equal the ones derived in one go, key texts and address included;
// a failing mnemonic fails with the same text, before anything is queued.
TEST(DeriveAccount, StagedOnThePoolEqualsTheDirectDerivation) {
  hdwallet::DerivePool pool(hdwallet::LaneKindFromEnvironment(), /*workers=*/1, /*min_batch=*/2);
  struct Case {
    Suite suite;
    std::string mnemonic;
  };
  std::vector<Case> cases;
  for (Suite suite : {Suite::kXchain, Suite::kGm}) {
    for (int i = 0; i < 3; ++i) cases.push_back({suite, NewAccountMnemonic(suite, kZh).value()});
  }
  cases.push_back({Suite::kXchain, cases.back().mnemonic});  // a gm tag byte for the xchain suite
  cases.push_back({Suite::kXchain, "not a mnemonic"});

  // The only worker waits until every derivation is queued, so that they meet.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  pool.Post([&] {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
  });
  std::vector<Outcome> outcomes(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    DeriveAccount(pool, cases[i].suite, common::Secret(cases[i].mnemonic), kZh,
                  outcomes[i].Done(pool));
  }
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& staged = outcomes[i].Wait();
    auto direct = GenerateAccountByMnemonic(cases[i].suite, cases[i].mnemonic, kZh);
    ASSERT_EQ(staged.has_value(), direct.has_value()) << "case " << i;
    if (!direct) {
      EXPECT_EQ(staged.error().text(), direct.error().text());
      EXPECT_FALSE(outcomes[i].on_worker) << "a failed check answers on the caller";
      continue;
    }
    EXPECT_TRUE(outcomes[i].on_worker);
    EXPECT_EQ(staged->JsonPrivateKey, direct->JsonPrivateKey.view()) << "case " << i;
    EXPECT_EQ(staged->JsonPublicKey, direct->JsonPublicKey);
    EXPECT_EQ(staged->Address, direct->Address);
    EXPECT_EQ(staged->EntropyByte, direct->EntropyByte.view());
    EXPECT_EQ(staged->Mnemonic, cases[i].mnemonic);
  }
  const auto stats = pool.stats();
  EXPECT_EQ(stats.scalar + stats.batched, 6u);
  if (pool.lanes() > 1) {
    EXPECT_GE(stats.batches, 1u);
  }
}

}  // namespace
}  // namespace crypto::account
