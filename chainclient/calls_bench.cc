// Client CPU per node call for the ways a service can wait for its calls, against the fake
// node running in a child process (so that the figures hold the client's CPU only):
//   blocking   K threads, each making blocking calls one after the other
//   posted     one event-loop thread (an Asio io_context) keeps K asynchronous calls in
//              flight; each completion is posted from the queue's thread back to the loop,
//              which starts the next call (the service's arrangement)
//   on-queue   the same, with the next call started on the queue's thread itself (no hop:
//              the floor of the asynchronous API)
// Prints calls/s, client CPU µs per call and context switches per call for K = 1, 8, 64.
// Run: build/chainclient/chainclient_calls_bench [calls per case]
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "chainclient/connection/calls.h"
#include "chainclient/connection/connection.h"
#include "chainclient/testing/fake_node.h"
#include "chainclient/testing/fake_node_child.h"
#include "common/testing/process_usage.h"

namespace {

using chainclient::CallQueue;
using chainclient::NodeCalls;

using Usage = common::testing::ProcessUsage;

void Report(const char* name, int k, long n, const Usage& a, const Usage& b) {
  common::testing::PrintUsageLine(name, 9, k, n, "calls", "call", a, b);
}

pb::PreExecWithSelectUTXORequest Request() {
  pb::PreExecWithSelectUTXORequest req;
  req.set_bcname("xuper");
  req.set_address("TeyyPLpp9L7QAcxHangtcHTu7HUZ6iydY");
  auto* r = req.mutable_request()->add_requests();
  r->set_module_name("wasm");
  r->set_contract_name("trovexacon");
  r->set_method_name("queryRecords");
  (*r->mutable_args())["id"] = "g1";
  return req;
}

void Blocking(NodeCalls& calls, int k, long n) {
  std::atomic<long> left{n};
  const auto req = Request();
  Usage a = Usage::Now();
  std::vector<std::thread> threads;
  for (int t = 0; t < k; ++t) {
    threads.emplace_back([&] {
      while (left.fetch_sub(1) > 0) {
        grpc::ClientContext ctx;
        pb::PreExecWithSelectUTXOResponse reply;
        (void)calls.PreExecWithSelectUTXO(&ctx, req, &reply);
      }
    });
  }
  for (auto& t : threads) t.join();
  Report("blocking", k, n, a, Usage::Now());
}

void Posted(NodeCalls& calls, CallQueue& queue, int k, long n) {
  boost::asio::io_context loop(1);
  auto work = boost::asio::make_work_guard(loop);
  const auto req = Request();
  long started = 0, done = 0;  // touched on the loop thread only
  std::function<void()> start = [&] {
    ++started;
    calls.PreExecWithSelectUTXO(queue, req,
                                [&](grpc::Status, pb::PreExecWithSelectUTXOResponse&) {
                                  boost::asio::post(loop, [&] {
                                    if (++done == n) work.reset();
                                    if (started < n) start();
                                  });
                                });
  };
  Usage a = Usage::Now();
  boost::asio::post(loop, [&] {
    for (int i = 0; i < k; ++i) start();
  });
  loop.run();
  Report("posted", k, n, a, Usage::Now());
}

void OnQueue(NodeCalls& calls, CallQueue& queue, int k, long n) {
  const auto req = Request();
  std::atomic<long> started{0}, done{0};
  std::promise<void> finished;
  std::function<void()> start = [&] {
    started.fetch_add(1);
    calls.PreExecWithSelectUTXO(queue, req,
                                [&](grpc::Status, pb::PreExecWithSelectUTXOResponse&) {
                                  if (done.fetch_add(1) + 1 == n) finished.set_value();
                                  if (started.load() < n) start();
                                });
  };
  Usage a = Usage::Now();
  for (int i = 0; i < k; ++i) start();
  finished.get_future().wait();
  Report("on-queue", k, n, a, Usage::Now());
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 20000;
  // The node lives in a child started before this process touches gRPC.
  chainclient::fake::FakeNodeChild node([](chainclient::fake::FakeNode& n) {
    n.OnPreExecWithSelectUTXO(
        [](const pb::PreExecWithSelectUTXORequest& q, pb::PreExecWithSelectUTXOResponse* r) {
          *r = chainclient::fake::FakeNode::DefaultPreExecReply(q);
          return grpc::Status::OK;
        });
  });
  const int port = node.port();
  if (port == 0) return 1;
  {
    auto conn = chainclient::Connection::Make("127.0.0.1:" + std::to_string(port),
                                              chainclient::ConnectionSettings{});
    NodeCalls& calls = (*conn)->node();
    CallQueue queue;
    Blocking(calls, 8, n / 10);  // warm the channels up
    for (int k : {1, 8, 64}) {
      Blocking(calls, k, n);
      Posted(calls, queue, k, n);
      OnQueue(calls, queue, k, n);
    }
  }
  return 0;
}
