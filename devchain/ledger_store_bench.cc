// A stored chain with many records: its size on disk and the time to restart on it. The store
// is filled with DEVCHAIN_BENCH_RECORDS (default 100000) accepted creates shaped like the
// service's (one signed create, repeated with a new record id, transaction ID and a chain of
// change outputs), written in batches as under load; then each iteration starts a node on it,
// which opens the store and loads every record and unspent output, and stops it again.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "devchain/contract.h"
#include "devchain/genesis.h"
#include "devchain/genesis_state.h"
#include "devchain/ledger_store.h"
#include "devchain/node.h"
#include "devchain/testing/tx_builder.h"

namespace devchain {
namespace {

namespace fs = std::filesystem;

constexpr char kAccount[] = "XC1111111111111111@xuper";

// Length-prefixed text: Sized("a crate of apples") gives "17:a crate of apples". The fill loop
// joins three of these to rebuild a record's stored value without running the contract.
std::string Sized(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

uint64_t DirBytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.file_size();
  return n;
}

// The fill comes before the loop over `state`, where the library starts its timer, so building the
// store is not part of the reported time.
void BM_RestartOnStoredRecords(benchmark::State& state) {
  const char* env = std::getenv("DEVCHAIN_BENCH_RECORDS");
  const long records = env ? std::atol(env) : 100000;
  const std::string dir =
      (fs::temp_directory_path() / ("devchain-restart-bench-" + std::to_string(::getpid())))
          .string();
  fs::remove_all(dir);

  testing::Signer writer = testing::NewSigner();
  const std::vector<std::string> auth{std::string(kAccount) + "/" + writer.address};
  Genesis g;
  g.accounts.push_back({kAccount, {writer.address}});
  g.funds.push_back({kAccount, 1000000000000, 1});
  g.admins = {kAccount};
  NodeOptions options;
  options.state_dir = dir;
  // The node lives in its own block so that its lock on the directory is gone before
  // LedgerStore::Open below. The template is signed but not posted, which leaves sequence 1 free
  // for the first record of the fill.
  pb::Transaction tmpl;
  {
    auto node = Node::Create(g, options);
    if (!node) {
      state.SkipWithError(node.error().text().c_str());
      return;
    }
    auto pre = (*node)->PreExecWithSelectUtxo(testing::PreExecRequest(
        kAccount, auth, "createGoods", {{"id", "record-0000000"}, {"desc", "a crate of apples"}}));
    tmpl = testing::Assemble(*pre, kAccount, auth);
    testing::SignTx(tmpl, writer);
  }
  // Finds the output that pays the account back. The copies keep the template's outputs, so one
  // index serves as the change offset for them all.
  int change = 0;
  while (change < tmpl.tx_outputs_size() && tmpl.tx_outputs(change).to_addr() != kAccount) {
    ++change;
  }
  {
    auto store = LedgerStore::Open(dir);
    if (!store) {
      state.SkipWithError(store.error().text().c_str());
      return;
    }
    // The first record spends output 0 of the genesis transaction, and each later one the change
    // of the record before it. PutTx deletes the output spent, so the change outputs do not pile
    // up in the store.
    std::string previous = GenesisTxid(g.chain);
    int32_t previous_offset = 0;
    uint64_t ticket = 0;
    std::mt19937_64 random(7);
    // Overwrites the bytes in place and keeps their number, so encoded sizes stay true to the
    // template. Signatures repeated unchanged could be compressed away and make the store look
    // smaller.
    auto scramble = [&](std::string& bytes) {
      for (char& c : bytes) c = static_cast<char>(random());
    };
    for (long i = 0; i < records; ++i) {
      pb::Transaction tx = tmpl;
      // Starting at 1000000 keeps the number at seven digits, as in the template's id, for up to
      // nine million records.
      const std::string id = "record-" + std::to_string(1000000 + i);
      (*tx.mutable_contract_requests(0)->mutable_args())["id"] = id;
      for (auto& r : *tx.mutable_tx_inputs_ext()) {
        if (r.key().starts_with("goods/")) r.set_key(GoodsKey(id));
      }
      auto* w = tx.mutable_tx_outputs_ext(0);
      w->set_key(GoodsKey(id));
      w->set_value(Sized(id) + Sized("a crate of apples") + Sized(kAccount));
      tx.mutable_tx_inputs(0)->set_ref_txid(previous);
      tx.mutable_tx_inputs(0)->set_ref_offset(previous_offset);
      for (auto& sig : *tx.mutable_initiator_signs()) scramble(*sig.mutable_sign());
      for (auto& sig : *tx.mutable_auth_require_signs()) scramble(*sig.mutable_sign());
      std::string txid(32, '\0');
      scramble(txid);
      tx.set_txid(txid);
      StoreBatch batch;
      batch.PutTx(tx);
      batch.PutSequence(txid, static_cast<uint64_t>(i + 1));
      ticket = (*store)->Queue(std::move(batch));
      // Waits at i = 255, 511 and so on, which bounds the batches held in memory while still
      // letting the writer merge many into one sync. Tickets rise in queue order, so the newest
      // one covers those before it.
      if (i % 256 == 255 && !(*store)->AwaitDurable(ticket)) {
        state.SkipWithError("store write failed");
        return;
      }
      previous = txid;
      previous_offset = change;
    }
    // Covers the records after the last full group: with 100000 records, 390 groups make 99840 and
    // the last 160 are awaited here. With no records the ticket is 0 and this returns at once.
    if (!(*store)->AwaitDurable(ticket)) {
      state.SkipWithError("store write failed");
      return;
    }
  }
  for (auto _ : state) {
    auto node = Node::Create(g, options);
    if (!node) {
      state.SkipWithError(node.error().text().c_str());
      break;
    }
    if ((*node)->TxCount() != static_cast<size_t>(records)) state.SkipWithError("records lost");
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["store_MiB"] = static_cast<double>(DirBytes(dir)) / (1024.0 * 1024.0);
  state.counters["tx_bytes"] = static_cast<double>(tmpl.ByteSizeLong());
  fs::remove_all(dir);
}
// A fixed iteration count lets the library run the function once. Otherwise it would call it again
// while searching for a count, filling the store each time.
BENCHMARK(BM_RestartOnStoredRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace devchain
