#include "devchain/signer_keys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "devchain/testing/tx_builder.h"

namespace devchain {
namespace {

const std::string kDigest(32, '\x61');

// A kept key says what a freshly read one says: the signer's address, its signature good over
// its digest and bad over another; a bad key text fails each time with the same text.
TEST(SignerKeys, KeptKeysJudgeAsFreshOnesDo) {
  SignerKeys keys(SignerKeysLimits{.keys = 8, .tables = 1, .uses_for_table = 3});
  const testing::Signer p256 = testing::NewSigner(), sm2 = testing::NewSigner(true);
  for (int use = 1; use <= 5; ++use) {
    for (const testing::Signer* s : {&p256, &sm2}) {
      const pb::SignatureInfo sig = testing::Sign(*s, kDigest);
      auto key = keys.Get(s->public_key);
      ASSERT_TRUE(key.has_value()) << key.error().text();
      EXPECT_EQ(key->address(), s->address);
      EXPECT_TRUE(key->Verify(kDigest, sig.sign()).value()) << use;
      EXPECT_FALSE(key->Verify(std::string(32, '\x62'), sig.sign()).value()) << use;
      // The P-256 key gets its table at its third use; SM2 keys have none.
      EXPECT_EQ(key->has_table(), s == &p256 && use >= 3) << use;
    }
  }
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.tables(), 1u);
  for (int i = 0; i < 2; ++i) {
    auto bad = keys.Get(R"({"Curvname":"P-256","X":1,"Y":2})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "the public key is not a point of curve P-256");
  }
  EXPECT_EQ(keys.size(), 2u);
}

TEST(SignerKeys, KeysAndTablesAreBounded) {
  SignerKeys keys(SignerKeysLimits{.keys = 3, .tables = 1, .uses_for_table = 2});
  std::vector<testing::Signer> signers;
  for (int i = 0; i < 4; ++i) signers.push_back(testing::NewSigner());
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(keys.Get(signers[i].public_key).has_value());
  }
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys.tables(), 1u);  // the first to reach two uses; the others are past the limit
  // A fourth key finds the set full: it starts again with that key alone.
  auto fourth = keys.Get(signers[3].public_key);
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(fourth->address(), signers[3].address);
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.tables(), 0u);
}

// Many threads on one key while its table is built: every signature verifies, one table.
TEST(SignerKeys, ConcurrentUsesShareOneTable) {
  SignerKeys keys(SignerKeysLimits{.keys = 8, .tables = 4, .uses_for_table = 4});
  const testing::Signer s = testing::NewSigner();
  const pb::SignatureInfo sig = testing::Sign(s, kDigest);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto key = keys.Get(s.public_key);
        if (key && key->address() == s.address && key->Verify(kDigest, sig.sign()).value_or(false)) {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys.tables(), 1u);
}

}  // namespace
}  // namespace devchain
