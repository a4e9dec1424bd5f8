// Client CPU per /query of the record operations, against the fake node running in a child
// process (so that the process's CPU is the service side's alone):
//   coroutines  K queryRecords coroutines on one event-loop thread (an Asio io_context): the
//               service's path, each call's completion posted from the call queue's thread
//               back to the loop
//   blocking    K threads, each running the blocking query driver one call after the other
//               (the chain side of a thread per connection)
// Neither includes HTTP. Prints queries/s, CPU µs per query and context switches per query for
// K = 1, 8, 64. Run: build/service/service_record_operations_bench [queries per case]
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "chainclient/client.h"
#include "chainclient/config/config.h"
#include "chainclient/testing/fake_node.h"
#include "chainclient/testing/fake_node_child.h"
#include "crypto/crypto_client.h"
#include "service/record_operations.h"
#include "common/testing/process_usage.h"

namespace {

using Usage = common::testing::ProcessUsage;

void Report(const char* name, int k, long n, const Usage& a, const Usage& b) {
  common::testing::PrintUsageLine(name, 11, k, n, "queries", "query", a, b);
}

boost::asio::awaitable<void> Querier(service::ChainRecordOperations& ops, std::atomic<long>& left,
                                     std::atomic<long>& bad) {
  const std::string id = "g1";
  while (left.fetch_sub(1) > 0) {
    if (co_await ops.queryRecords(id) != "data:ok") bad.fetch_add(1);
  }
}

void Coroutines(service::ChainRecordOperations& ops, int k, long n) {
  boost::asio::io_context loop(1);
  std::atomic<long> left{n}, bad{0};
  for (int i = 0; i < k; ++i) {
    boost::asio::co_spawn(loop, Querier(ops, left, bad), boost::asio::detached);
  }
  Usage a = Usage::Now();
  loop.run();
  Report("coroutines", k, n, a, Usage::Now());
  if (bad.load() != 0) std::printf("  %ld queries failed\n", bad.load());
}

void Blocking(chainclient::XClient& client, const chainclient::Account& account, int k, long n) {
  std::atomic<long> left{n};
  Usage a = Usage::Now();
  std::vector<std::thread> threads;
  for (int t = 0; t < k; ++t) {
    threads.emplace_back([&] {
      while (left.fetch_sub(1) > 0) {
        (void)client.QueryWasmContract(account, "trovexacon", "queryRecords", {{"id", "g1"}});
      }
    });
  }
  for (auto& t : threads) t.join();
  Report("blocking", k, n, a, Usage::Now());
}

}  // namespace

int main(int argc, char** argv) {
  // Any other argument (scripts/bench.sh passes Google Benchmark's flags) keeps the default.
  long n = argc > 1 ? std::atol(argv[1]) : 0;
  if (n <= 0) n = 20000;
  // The node lives in a child started before this process touches gRPC.
  chainclient::fake::FakeNodeChild node_child;
  const int port = node_child.port();
  if (port == 0) return 1;
  chainclient::ResetInstanceForTesting(chainclient::CommConfig{});
  const std::string node = "127.0.0.1:" + std::to_string(port);
  const std::string mnemonic =
      *crypto::NewAccountMnemonic(crypto::Suite::kXchain, crypto::kLanguageSimplifiedChinese);
  {
    service::Settings settings;
    settings.node = node;
    settings.query_mnemonic = mnemonic;
    service::ChainRecordOperations ops(std::move(settings));
    auto client = chainclient::XClient::New(node);
    auto account = chainclient::RetrieveAccount(mnemonic, crypto::kLanguageSimplifiedChinese);
    if (!client || !account) return 1;
    Coroutines(ops, 8, n / 10);  // the client, the query account and the channels warmed up
    Blocking(**client, *account, 8, n / 10);
    for (int k : {1, 8, 64}) {
      Coroutines(ops, k, n);
      Blocking(**client, *account, k, n);
    }
  }
  node_child.Stop();
  std::fflush(nullptr);
  std::_Exit(0);
}
