// Cost of one query against the in-process fake node: a new client (on the process's shared
// connection), one pre-execution, and the client's teardown; and the same on one kept client.
#include <benchmark/benchmark.h>

#include "chainclient/client.h"
#include "chainclient/testing/fake_node.h"

namespace chainclient {
namespace {

void BM_QueryWithNewClient(benchmark::State& state) {
  ResetInstanceForTesting(CommConfig{});
  auto node = fake::FakeNode::Start();
  Account account;
  account.Address = "addrA";
  for (auto _ : state) {
    auto client = XClient::New(node->address());
    auto tx = (*client)->QueryWasmContract(account, "trovexacon", "queryRecords", {{"id", "1"}});
    if (!tx) state.SkipWithError(tx.error().text().c_str());
    node->ClearCalls();
  }
}
BENCHMARK(BM_QueryWithNewClient)->Unit(benchmark::kMicrosecond);
// The same with the CPU of every thread of the process: the client's gRPC
// threads and the fake node's side of each new connection.
BENCHMARK(BM_QueryWithNewClient)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_QueryOnOneClient(benchmark::State& state) {
  ResetInstanceForTesting(CommConfig{});
  auto node = fake::FakeNode::Start();
  Account account;
  account.Address = "addrA";
  auto client = XClient::New(node->address());
  for (auto _ : state) {
    auto tx = (*client)->QueryWasmContract(account, "trovexacon", "queryRecords", {{"id", "1"}});
    if (!tx) state.SkipWithError(tx.error().text().c_str());
    node->ClearCalls();
  }
}
BENCHMARK(BM_QueryOnOneClient)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueryOnOneClient)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace chainclient

BENCHMARK_MAIN();
