// Client-side cost of one complete write, beside the account derivation it
// contains: account retrieval, pre-execution against an in-process fake node,
// assembly, signing and the transaction ID (the post itself is left out).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "chainclient/transaction/account.h"
#include "chainclient/client.h"
#include "chainclient/config/config.h"
#include "chainclient/transaction/proposal.h"
#include "chainclient/transaction/request.h"
#include "chainclient/testing/fake_node.h"
#include "crypto/crypto_client.h"

namespace chainclient {
namespace {

// The service derives every account from a Simplified Chinese mnemonic.
const std::string& Mnemonic() {
  static const std::string m = [] {
    ResetInstanceForTesting(CommConfig{});
    auto r = crypto::NewAccountMnemonic(crypto::Suite::kXchain, crypto::kLanguageSimplifiedChinese);
    return r ? *r : std::string();
  }();
  return m;
}

fake::FakeNode& Node() {
  static std::unique_ptr<fake::FakeNode> node = [] {
    auto n = fake::FakeNode::Start();
    n->OnPreExecWithSelectUTXO(
        [](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
          *resp = fake::FakeNode::DefaultPreExecReply(req);
          resp->mutable_response()->set_gas_used(300);
          auto* utxo = resp->mutable_utxooutput()->add_utxolist();
          utxo->set_amount(std::string("\x27\x10", 2));
          utxo->set_toaddr(req.address());
          utxo->set_reftxid(std::string(32, '\x22'));
          resp->mutable_utxooutput()->set_totalselected("10000");
          return grpc::Status::OK;
        });
    return n;
  }();
  return *node;
}

void BM_AccountDerivation(benchmark::State& state) {
  const std::string& mnemonic = Mnemonic();
  for (auto _ : state) {
    auto account = RetrieveAccount(mnemonic, crypto::kLanguageSimplifiedChinese);
    if (!account) state.SkipWithError(account.error().text().c_str());
    benchmark::DoNotOptimize(account);
  }
}
BENCHMARK(BM_AccountDerivation)->Unit(benchmark::kMicrosecond);

// What one create request costs the client, minus the final PostTx.
void BM_CompleteWrite(benchmark::State& state) {
  const std::string& mnemonic = Mnemonic();
  auto client = XClient::New(Node().address());
  for (auto _ : state) {
    auto account = RetrieveAccount(mnemonic, crypto::kLanguageSimplifiedChinese);
    auto result = (*client)->InvokeWasmContract(*account, "trovexacon", "createGoods",
                                                {{"id", "7"}, {"desc", "apples"}}, {WithNotPost()});
    if (result.error) state.SkipWithError(result.error->text().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CompleteWrite)->Unit(benchmark::kMicrosecond);
// With the CPU of every thread of the process (client gRPC threads, fake node).
BENCHMARK(BM_CompleteWrite)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The same with a new client per write, as the service makes one per request.
void BM_CompleteWriteNewClient(benchmark::State& state) {
  const std::string& mnemonic = Mnemonic();
  for (auto _ : state) {
    auto account = RetrieveAccount(mnemonic, crypto::kLanguageSimplifiedChinese);
    auto client = XClient::New(Node().address());
    auto result = (*client)->InvokeWasmContract(*account, "trovexacon", "createGoods",
                                                {{"id", "7"}, {"desc", "apples"}}, {WithNotPost()});
    if (result.error) state.SkipWithError(result.error->text().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CompleteWriteNewClient)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompleteWriteNewClient)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// The parts of a write after the account: pre-execution round trip alone...
void BM_PreExecution(benchmark::State& state) {
  auto account = RetrieveAccount(Mnemonic(), crypto::kLanguageSimplifiedChinese);
  auto client = XClient::New(Node().address());
  auto req = NewInvokeContractRequest(&*account, "wasm", "trovexacon", "createGoods",
                                      {{"id", "7"}, {"desc", "apples"}});
  for (auto _ : state) {
    auto p = Proposal::NewProposal(client->get(), &*req, &(*client)->cfg());
    auto st = (*p)->PreExecWithSelectUtxo();
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
}
BENCHMARK(BM_PreExecution)->Unit(benchmark::kMicrosecond);

// ...and assembly, signing and ID on a pre-executed proposal.
void BM_AssembleAndSign(benchmark::State& state) {
  auto account = RetrieveAccount(Mnemonic(), crypto::kLanguageSimplifiedChinese);
  auto client = XClient::New(Node().address());
  auto req = NewInvokeContractRequest(&*account, "wasm", "trovexacon", "createGoods",
                                      {{"id", "7"}, {"desc", "apples"}});
  auto p = Proposal::NewProposal(client->get(), &*req, &(*client)->cfg());
  if (auto st = (*p)->PreExecWithSelectUtxo(); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto record = (*p)->GenCompleteTx();
    if (!record) state.SkipWithError(record.error().text().c_str());
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_AssembleAndSign)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace chainclient

BENCHMARK_MAIN();
