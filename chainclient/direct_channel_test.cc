// Which targets the client dials itself, and the dial's failures.
#include "chainclient/direct_channel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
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
  EXPECT_EQ(DirectChannel("127.0.0.1:" + port, {}), nullptr);

  auto unknown = DialTcp({"no-such-host.invalid", "1"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text().rfind("resolve no-such-host.invalid: ", 0), 0u);
}

}  // namespace
}  // namespace chainclient
