// The shared connections: one per target and settings, calls spread over its channels, a
// restarted node served again without a new connection object, a silent peer that fails the
// calls instead of holding them, and a slow call that holds up no other.
#include "chainclient/connection/connection.h"

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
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

// Small calls take the channels in turn, all but the one kept for large requests.
TEST(ConnectionTest, CallsSpreadOverTheChannels) {
  auto node = fake::FakeNode::Start();
  ASSERT_TRUE(node);
  auto conn = Connection::Make(node->address(), ConnectionSettings{});
  ASSERT_TRUE(conn);
  for (int i = 0; i < 4 * kConnectionsPerTarget; ++i) {
    grpc::Status st = PreExec(**conn);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  EXPECT_EQ(node->ConnectionCount(), static_cast<size_t>(kConnectionsPerTarget - 1));
}

// A large request keeps to a connection of its own, which small ones never take while the
// others are up, so a small call never waits behind a large one's bytes.
TEST(ConnectionTest, LargeRequestsTravelApartFromSmallOnes) {
  auto node = fake::FakeNode::Start();
  ASSERT_TRUE(node);
  auto conn = Connection::Make(node->address(), ConnectionSettings{});
  ASSERT_TRUE(conn);
  for (size_t i = 0; i < (*conn)->size(); ++i) {
    ASSERT_TRUE((*conn)->channel(i).WaitForConnected(std::chrono::system_clock::now() + 30s));
  }
  const std::string large(kLargeRequest + 1, 'x');
  for (int i = 0; i < 3 * kConnectionsPerTarget; ++i) {
    ASSERT_TRUE(PreExec(**conn).ok());
    if (i % 4 == 0) {
      grpc::ClientContext ctx;
      pb::PreExecWithSelectUTXORequest req;
      (*req.mutable_request()->add_requests()->mutable_args())["id"] = large;
      pb::PreExecWithSelectUTXOResponse resp;
      ASSERT_TRUE((*conn)->node().PreExecWithSelectUTXO(&ctx, req, &resp).ok());
    }
  }
  std::set<std::string> small_peers, large_peers;
  for (const auto& call : node->Calls()) {
    (call.request_bytes.size() > kLargeRequest ? large_peers : small_peers).insert(call.peer);
  }
  EXPECT_EQ(large_peers.size(), 1u);
  EXPECT_EQ(small_peers.size(), static_cast<size_t>(kConnectionsPerTarget - 1));
  for (const auto& peer : large_peers) EXPECT_EQ(small_peers.count(peer), 0u) << peer;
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

// A relay between the client and a node that can freeze: from then on it passes nothing in
// either direction and keeps every socket open, as the kernel of a stopped node does.
class FreezingRelay {
 public:
  explicit FreezingRelay(int node_port) : node_port_(node_port) {
    accepter_ = std::thread([this] {
      while (true) {
        int client = listener_.Accept();
        if (client < 0) return;
        int node = ConnectToNode();
        std::lock_guard lock(mu_);
        fds_.push_back(client);
        if (node < 0) continue;
        fds_.push_back(node);
        pumps_.emplace_back([this, client, node] { Pump(client, node); });
      }
    });
  }
  ~FreezingRelay() {
    stop_ = true;
    listener_.Shutdown();
    accepter_.join();
    std::lock_guard lock(mu_);
    for (auto& p : pumps_) p.join();
    for (int fd : fds_) ::close(fd);
  }
  std::string target() const { return listener_.target(); }
  void Freeze() { frozen_ = true; }

 private:
  int ConnectToNode() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(node_port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void Pump(int a, int b) {
    char buf[16384];
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 10) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        // Checked after the read: bytes that came in after the freeze (the next call, or the
        // node's quick answer to it, read in the same turn) must not pass.
        if (frozen_) break;
        if (::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  int node_port_;
  testing_support::LoopbackListener listener_;
  std::atomic<bool> frozen_{false}, stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::thread accepter_;
};

// A node that answered and then stops (its process frozen, its sockets open): the unanswered
// keep-alive ping ends the connection, and the call waiting on it fails as unavailable instead
// of waiting for good. The call's own deadline is far longer, so it is not what ends it.
TEST(ConnectionTest, NodeThatStopsAnsweringFailsTheCall) {
  auto node = fake::FakeNode::Start();
  ASSERT_TRUE(node);
  FreezingRelay relay(node->port());
  ConnectionSettings settings;
  settings.channels = 1;
  // Long enough that a ping answer delayed by a busy CI machine still comes in time.
  settings.keepalive = 250ms;
  auto conn = Connection::Make(relay.target(), settings);
  ASSERT_TRUE(conn);
  grpc::Status st = PreExec(**conn);
  ASSERT_TRUE(st.ok()) << st.error_message();
  relay.Freeze();
  st = PreExec(**conn, "1", 60s);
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
