// Throughput of the local chain's own work, without gRPC: pre-execution with selection,
// acceptance of a signed create (signature checks, ledger checks, re-run, apply) with the
// ledger in memory and in a store (each post then waits for its own sync: one post at a time
// shares a sync with nothing; the posts count the CPU of the whole process, the store's writer
// thread included), and the cost of a transaction that carries many signatures.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto_client.h"
#include "crypto/public_key.h"
#include "devchain/genesis.h"
#include "devchain/ledger_store.h"
#include "devchain/node.h"
#include "devchain/testing/tx_builder.h"
#include "devchain/tx_checks.h"
#include "wire/txhash/txhash.h"

namespace devchain {
namespace {

constexpr char kAccount[] = "XC1111111111111111@xuper";

struct Chain {
  testing::Signer writer = testing::NewSigner();
  std::unique_ptr<Node> node;
  std::vector<std::string> auth{std::string(kAccount) + "/" + writer.address};

  std::string state_dir;

  // With `stored`, the ledger is kept in a fresh store under the temporary directory.
  explicit Chain(int utxos, bool stored = false) {
    Genesis g;
    g.accounts.push_back({kAccount, {writer.address}});
    g.funds.push_back({kAccount, 1000000, utxos});
    g.admins = {kAccount};
    NodeOptions options{std::chrono::milliseconds(0)};
    if (stored) {
      state_dir = (std::filesystem::temp_directory_path() /
                   ("devchain-bench-" + std::to_string(::getpid())))
                      .string();
      std::filesystem::remove_all(state_dir);
      options.state_dir = state_dir;
    }
    node = std::move(*Node::Create(g, options));
  }
  ~Chain() {
    node.reset();
    if (!state_dir.empty()) std::filesystem::remove_all(state_dir);
  }
};

void BM_PreExecCreate(benchmark::State& state) {
  Chain chain(4096);
  int n = 0;
  for (auto _ : state) {
    auto r = chain.node->PreExecWithSelectUtxo(testing::PreExecRequest(
        kAccount, chain.auth, "createGoods", {{"id", "p" + std::to_string(n++)}, {"desc", "d"}}));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PreExecCreate);

void BM_PostTxCreate(benchmark::State& state) {
  constexpr int kTxs = 2000;
  Chain chain(kTxs, state.range(0) == 1);
  std::vector<pb::TxStatus> txs;
  for (int i = 0; i < kTxs; ++i) {
    // Distinct outputs per transaction: selection locks are off, so pick by offset.
    auto pre = chain.node->PreExecWithSelectUtxo(testing::PreExecRequest(
        kAccount, chain.auth, "createGoods", {{"id", "b" + std::to_string(i)}, {"desc", "d"}}));
    auto* u = pre->mutable_utxooutput()->mutable_utxolist(0);
    u->set_refoffset(i);
    auto tx = testing::Assemble(*pre, kAccount, chain.auth);
    testing::SignTx(tx, chain.writer);
    txs.push_back(testing::StatusOf(tx));
  }
  size_t next = 0;
  for (auto _ : state) {
    if (next == txs.size()) {
      state.SkipWithError("out of prepared transactions");
      break;
    }
    auto v = chain.node->PostTx(txs[next++]);
    if (v.code != pb::SUCCESS) state.SkipWithError(v.reason.c_str());
  }
}
// stored 0: the ledger in memory; 1: in a store.
BENCHMARK(BM_PostTxCreate)->ArgName("stored")->Arg(0)->Arg(1)->Iterations(2000)->MeasureProcessCPUTime();

// Posts under load: `threads` threads (as the chain's answer threads) keep 64 posts in flight
// between them and are never blocked by a post, whose verdict comes back later (with a store,
// from the store's writer once the sync that carried it is done). Shows the store's cost per
// post when syncs are shared, against the ledger in memory (CPU of the whole process).
// The record descriptions are 600 bytes, about the size of the service's creates.
void BM_PostTxCreateLoaded(benchmark::State& state) {
  constexpr int kTxs = 20000;
  constexpr int kInFlight = 64;
  const int threads = 4;
  Chain chain(kTxs, state.range(0) == 1);
  std::vector<pb::TxStatus> txs;
  txs.reserve(kTxs);
  std::string desc;
  for (int i = 0; i < 600; ++i) desc.push_back(static_cast<char>('a' + (i * 7919 % 26)));
  for (int i = 0; i < kTxs; ++i) {
    auto pre = chain.node->PreExecWithSelectUtxo(testing::PreExecRequest(
        kAccount, chain.auth, "createGoods",
        {{"id", "l" + std::to_string(i)}, {"desc", std::to_string(i) + desc}}));
    pre->mutable_utxooutput()->mutable_utxolist(0)->set_refoffset(i);
    auto tx = testing::Assemble(*pre, kAccount, chain.auth);
    testing::SignTx(tx, chain.writer);
    txs.push_back(testing::StatusOf(tx));
  }
  std::mutex mu;
  std::condition_variable freed;
  int in_flight = 0;
  int failed = 0;
  size_t next = 0;
  for (auto _ : state) {
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
      posters.emplace_back([&] {
        for (;;) {
          size_t mine = 0;
          {
            std::unique_lock lock(mu);
            freed.wait(lock, [&] { return in_flight < kInFlight; });
            if (next == txs.size()) return;
            mine = next++;
            ++in_flight;
          }
          chain.node->PostTx(txs[mine], [&](const PostVerdict& v) {
            std::lock_guard lock(mu);
            if (v.code != pb::SUCCESS) ++failed;
            --in_flight;
            freed.notify_one();
          });
        }
      });
    }
    for (auto& p : posters) p.join();
    std::unique_lock lock(mu);
    freed.wait(lock, [&] { return in_flight == 0; });
  }
  if (failed > 0) state.SkipWithError("a post was refused");
  state.SetItemsProcessed(static_cast<int64_t>(txs.size()));
  if (auto stats = chain.node->store_stats(); stats && stats->syncs > 0) {
    state.counters["posts_per_sync"] =
        static_cast<double>(stats->transactions) / static_cast<double>(stats->syncs);
  }
}
BENCHMARK(BM_PostTxCreateLoaded)
    ->ArgName("stored")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The pieces of a post that do not need the ledger.
void BM_PostTxParts(benchmark::State& state) {
  Chain chain(1);
  auto pre = chain.node->PreExecWithSelectUtxo(
      testing::PreExecRequest(kAccount, chain.auth, "createGoods", {{"id", "x"}, {"desc", "d"}}));
  auto tx = testing::Assemble(*pre, kAccount, chain.auth);
  testing::SignTx(tx, chain.writer);
  const std::string digest = *wire::MakeTxDigestHash(tx);
  const auto& sig = tx.initiator_signs(0);
  const crypto::PublicKey kept = *crypto::PublicKey::FromJson(sig.publickey());
  const crypto::PublicKey with_table = *kept.WithTable();
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(crypto::VerifySignature(tx.initiator_signs(0).publickey(), digest,
                                                         tx.initiator_signs(0).sign()));
        break;
      case 1:
        benchmark::DoNotOptimize(crypto::AddressFromKeyJson(tx.initiator_signs(0).publickey()));
        break;
      case 2:
        benchmark::DoNotOptimize(wire::MakeTxDigestHash(tx));
        break;
      case 3:
        benchmark::DoNotOptimize(wire::MakeTxId(tx));
        break;
      case 4:  // the key read before, as the chain keeps it
        benchmark::DoNotOptimize(kept.Verify(digest, sig.sign()));
        break;
      case 5:  // the same with the key's own table, as for a signer who posts often
        benchmark::DoNotOptimize(with_table.Verify(digest, sig.sign()));
        break;
    }
  }
}
// 0: read the key text and verify; 1: address from the key text; 2: digest; 3: ID;
// 4: verify with a key read before; 5: the same with the key's table.
BENCHMARK(BM_PostTxParts)->ArgName("part")->DenseRange(0, 5);

// The checks before the ledger of a transaction that carries `n` distinct valid signatures in
// auth_require_signs: the most accepted (64), and far more, which are refused unverified.
void BM_CheckManySignatures(benchmark::State& state) {
  Chain chain(1);
  auto pre = chain.node->PreExecWithSelectUtxo(
      testing::PreExecRequest(kAccount, chain.auth, "createGoods", {{"id", "x"}, {"desc", "d"}}));
  auto tx = testing::Assemble(*pre, kAccount, chain.auth);
  testing::SignTx(tx, chain.writer);
  const std::string digest = *wire::MakeTxDigestHash(tx);
  while (tx.auth_require_signs_size() < state.range(0)) {
    *tx.add_auth_require_signs() = testing::Sign(chain.writer, digest);  // a fresh k each time
  }
  tx.set_txid(*wire::MakeTxId(tx));
  const pb::TxStatus status = testing::StatusOf(tx);
  const AccountSigners accounts{{kAccount, {chain.writer.address}}};
  const CheckSettings settings{"xuper", &accounts, true, nullptr};
  for (auto _ : state) {
    TxFacts facts;
    benchmark::DoNotOptimize(CheckWithoutLedger(status, settings, &facts));
  }
  state.counters["bytes"] = static_cast<double>(status.ByteSizeLong());
}
BENCHMARK(BM_CheckManySignatures)->Arg(64)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace devchain

BENCHMARK_MAIN();
