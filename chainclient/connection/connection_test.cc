// The shared connections: one per target and settings, calls spread over its channels, a
// restarted node served again without a new connection object, a silent peer that fails the
// calls instead of holding them, and a slow call that holds up no other.
#include "chainclient/connection/connection.h"

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "chainclient/testing/fake_node.h"
#include "chainclient/testing/loopback_listener.h"

namespace chainclient {
namespace {

using namespace std::chrono_literals;

// One pre-execution on `conn`; the deadline only keeps a broken test from hanging.
grpc::Status PreExec(Connection& conn, const std::string& id = "1",
                     std::chrono::seconds deadline = 30s) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  pb::PreExecWithSelectUTXORequest req;
  (*req.mutable_request()->add_requests()->mutable_args())["id"] = id;
  pb::PreExecWithSelectUTXOResponse resp;
  return conn.node().PreExecWithSelectUTXO(&ctx, req, &resp);
}

TEST(SharedConnectionTest, OnePerTargetAndSettings) {
  auto a = SharedConnection("127.0.0.1:1", ConnectionSettings{});
  auto b = SharedConnection("127.0.0.1:1", ConnectionSettings{});
  ConnectionSettings zipped;
  zipped.gzip = true;
  auto c = SharedConnection("127.0.0.1:1", zipped);
  auto d = SharedConnection("127.0.0.1:2", ConnectionSettings{});
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_NE(a->get(), d->get());
  EXPECT_EQ((*a)->size(), static_cast<size_t>(kConnectionsPerTarget));

  ConnectionSettings tls;
  tls.tls = grpcTLSConfig{"node.test", "/nonexistent/ca.pem", "/nonexistent/c.pem",
                          "/nonexistent/k.pem"};
  auto bad = SharedConnection("127.0.0.1:1", tls);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "open /nonexistent/c.pem: no such file or directory");
}

// Calls take the channels in turn, so the node sees every one of them.
TEST(ConnectionTest, CallsSpreadOverTheChannels) {
  auto node = fake::FakeNode::Start();
  ASSERT_TRUE(node);
  auto conn = Connection::Make(node->address(), ConnectionSettings{});
  ASSERT_TRUE(conn);
  for (int i = 0; i < 4 * kConnectionsPerTarget; ++i) {
    grpc::Status st = PreExec(**conn);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  EXPECT_EQ(node->ConnectionCount(), static_cast<size_t>(kConnectionsPerTarget));
}

// A node that stops: calls fail at once as unavailable, without waiting; when it is back on
// its port the same connection serves again by itself.
TEST(ConnectionTest, RestartedNodeIsServedAgain) {
  auto node = fake::FakeNode::Start();
  ASSERT_TRUE(node);
  const int port = node->port();
  ConnectionSettings settings;
  settings.max_backoff = 200ms;
  auto conn = Connection::Make(node->address(), settings);
  ASSERT_TRUE(conn);
  for (int i = 0; i < kConnectionsPerTarget; ++i) ASSERT_TRUE(PreExec(**conn).ok());

  node.reset();
  for (int i = 0; i < 2 * kConnectionsPerTarget; ++i) {
    grpc::Status st = PreExec(**conn);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  }

  fake::FakeNodeOptions same_port;
  same_port.port = port;
  node = fake::FakeNode::Start(same_port);
  ASSERT_TRUE(node);
  int served = 0;
  for (int i = 0; i < 200 && served < 2 * kConnectionsPerTarget; ++i) {
    if (PreExec(**conn).ok()) {
      ++served;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(served, 2 * kConnectionsPerTarget);
}

// A peer that takes the connection and never answers (a stopped node: its kernel completes the
// handshake for it) fails the call as unavailable instead of holding it for good. The
// deadline of the call is far longer, so it is not what ends it.
TEST(ConnectionTest, SilentPeerFailsTheCall) {
  testing_support::LoopbackListener silent;
  ASSERT_FALSE(silent.port().empty());
  ConnectionSettings settings;
  settings.connect_timeout = 500ms;
  settings.channels = 1;
  auto conn = Connection::Make(silent.target(), settings);
  ASSERT_TRUE(conn);
  grpc::Status st = PreExec(**conn, "1", 60s);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
}

// A node that is slow but alive keeps its calls, however short the keep-alive, and a slow call
// holds up no other call on the same channel.
TEST(ConnectionTest, SlowCallHoldsUpNoOther) {
  auto node = fake::FakeNode::Start();
  ASSERT_TRUE(node);
  std::atomic<bool> release{false}, slow_started{false}, slow_done{false};
  node->OnPreExecWithSelectUTXO(
      [&](const pb::PreExecWithSelectUTXORequest& req, pb::PreExecWithSelectUTXOResponse* resp) {
        if (req.request().requests(0).args().at("id") == "slow") {
          slow_started = true;
          for (int i = 0; i < 400 && !release; ++i) std::this_thread::sleep_for(10ms);
        }
        *resp = fake::FakeNode::DefaultPreExecReply(req);
        return grpc::Status::OK;
      });
  ConnectionSettings settings;
  settings.channels = 1;
  // Long enough that a ping answer delayed by a busy CI machine still comes in time.
  settings.keepalive = 250ms;
  auto conn = Connection::Make(node->address(), settings);
  ASSERT_TRUE(conn);
  grpc::Status slow_status;
  std::thread slow([&] {
    slow_status = PreExec(**conn, "slow");
    slow_done = true;
  });
  for (int i = 0; i < 1000 && !slow_started; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(slow_started);
  for (int i = 0; i < 20; ++i) {
    grpc::Status st = PreExec(**conn, "fast");
    EXPECT_TRUE(st.ok()) << st.error_message();
  }
  std::this_thread::sleep_for(1s);  // several keep-alive periods
  // The slow call is still waiting for its node after all the fast ones were answered.
  EXPECT_FALSE(slow_done.load());
  release = true;
  slow.join();
  EXPECT_TRUE(slow_status.ok()) << slow_status.error_message();
}

}  // namespace
}  // namespace chainclient
