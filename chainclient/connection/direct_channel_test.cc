// Which targets the client dials itself, and the dial's failures.
#include "chainclient/connection/direct_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "chainclient/testing/fake_node.h"
#include "chainclient/testing/loopback_listener.h"
#include "wire/proto/xchain.grpc.pb.h"

namespace chainclient {
namespace {

TEST(SplitHostPortTest, PlainTargetsOnly) {
  struct Case {
    std::string target;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"127.0.0.1:37100", std::pair{"127.0.0.1", "37100"}},
      {"node.example:443", std::pair{"node.example", "443"}},
      {"[::1]:8848", std::pair{"::1", "8848"}},
      {"[fe80::1%eth0]:1", std::pair{"fe80::1%eth0", "1"}},
      // Left to gRPC's resolver: schemes, URIs, bare v6, missing or named ports.
      {"dns:///127.0.0.1:37100", std::nullopt},
      {"ipv4:127.0.0.1:37100", std::nullopt},
      {"unix:/run/node.sock", std::nullopt},
      {"::1", std::nullopt},
      {"localhost", std::nullopt},
      {"localhost:", std::nullopt},
      {":37100", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]37100", std::nullopt},
      {"host:http", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = SplitHostPort(c.target);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->host, c.want->first);
      EXPECT_EQ(got->port, c.want->second);
    }
  }
}

// A port nobody listens on: the dial fails and no channel is made, so the caller falls back
// to gRPC's own channel.
TEST(DialTcpTest, RefusedAndUnresolvable) {
  std::string port;
  {
    testing_support::LoopbackListener closed;
    port = closed.port();
  }
  ASSERT_FALSE(port.empty());

  auto refused = DialTcp({"127.0.0.1", port});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "connect: Connection refused");
  auto dial = DirectDial::Start("127.0.0.1:" + port);
  ASSERT_TRUE(dial);
  EXPECT_EQ(dial->Finish({}), nullptr);

  auto unknown = DialTcp({"no-such-host.invalid", "1"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text().rfind("resolve no-such-host.invalid: ", 0), 0u);
}

// A numeric host is connected when the dial starts, before anything is sent; a name is left
// unresolved until the channel is wanted.
TEST(DirectDialTest, NumericHostsConnectAtOnceNamesAtFirstUse) {
  testing_support::LoopbackListener listener;
  ASSERT_FALSE(listener.port().empty());
  auto numeric = DirectDial::Start(listener.target());
  ASSERT_TRUE(numeric);
  EXPECT_TRUE(listener.ConnectionWaiting(2000));
  ::close(listener.Accept());
  EXPECT_NE(numeric->Finish({}), nullptr);

  auto named = DirectDial::Start("localhost:" + listener.port());
  ASSERT_TRUE(named);
  EXPECT_FALSE(listener.ConnectionWaiting(100));
  EXPECT_NE(named->Finish({}), nullptr);
  EXPECT_TRUE(listener.ConnectionWaiting(2000));

  EXPECT_FALSE(DirectDial::Start("dns:///" + listener.target()));
}

// A peer that takes the connection and never answers (a stopped node: its kernel completes the
// handshake for it). gRPC's own channel gives such a connection up when no SETTINGS frame
// arrives in time; a call on the channel over the socket, which has no deadline of its own,
// must fail as unavailable too instead of waiting for good. A node that is slow to reply but
// alive keeps the call. The deadlines here only keep the test from hanging.
TEST(DirectDialTest, SilentPeerFailsTheCallSlowNodeDoesNot) {
  // Long enough that a ping answer delayed by a busy CI machine still comes in time.
  const std::chrono::milliseconds timeout(250);
  auto call = [](DirectDial& dial) {
    auto channel = dial.Finish({});
    if (channel == nullptr) return grpc::Status(grpc::StatusCode::INTERNAL, "no channel");
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    pb::PreExecWithSelectUTXORequest req;
    pb::PreExecWithSelectUTXOResponse resp;
    return pb::Xchain::NewStub(channel)->PreExecWithSelectUTXO(&ctx, req, &resp);
  };

  testing_support::LoopbackListener silent;
  ASSERT_FALSE(silent.port().empty());
  auto dial = DirectDial::Start(silent.target(), timeout);
  ASSERT_TRUE(dial);
  grpc::Status st = call(*dial);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();

  auto node = fake::FakeNode::Start();
  ASSERT_TRUE(node);
  node->OnPreExecWithSelectUTXO(
      [timeout](const pb::PreExecWithSelectUTXORequest&, pb::PreExecWithSelectUTXOResponse*) {
        std::this_thread::sleep_for(4 * timeout);
        return grpc::Status::OK;
      });
  auto slow = DirectDial::Start(node->address(), timeout);
  ASSERT_TRUE(slow);
  st = call(*slow);
  EXPECT_TRUE(st.ok()) << st.error_message();
}

}  // namespace
}  // namespace chainclient
