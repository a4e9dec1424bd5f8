// Which targets the client dials itself, and the dial's failures.
#include "chainclient/direct_channel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  ::close(probe);  // bound, never listened: the port is closed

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

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 8), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = std::to_string(ntohs(addr.sin_port));
  }
  void TearDown() override { ::close(listener_); }
  // True when a connection is waiting to be accepted within `ms`.
  bool ConnectionArrives(int ms) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    int c = ::accept(listener_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
  int listener_ = -1;
  std::string port_;
};

// A numeric host is connected when the dial starts, before anything is sent; a name is left
// unresolved until the channel is wanted.
TEST_F(ListenerTest, NumericHostsConnectAtOnceNamesAtFirstUse) {
  auto numeric = DirectDial::Start("127.0.0.1:" + port_);
  ASSERT_TRUE(numeric);
  EXPECT_TRUE(ConnectionArrives(2000));
  EXPECT_NE(numeric->Finish({}), nullptr);

  auto named = DirectDial::Start("localhost:" + port_);
  ASSERT_TRUE(named);
  EXPECT_FALSE(ConnectionArrives(100));
  EXPECT_NE(named->Finish({}), nullptr);
  EXPECT_TRUE(ConnectionArrives(2000));

  EXPECT_FALSE(DirectDial::Start("dns:///127.0.0.1:" + port_));
}

}  // namespace
}  // namespace chainclient
