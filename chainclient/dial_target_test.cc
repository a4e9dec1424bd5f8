/*
 * Runs a table of endpoints through DialTarget: v4 and bracketed v6 literals that gain a scheme,
 * then inputs that must come back unchanged.
 */
#include "chainclient/dial_target.h"

#include <gtest/gtest.h>

namespace chainclient {
namespace {

TEST(DialTargetTest, IpLiteralsSkipTheResolver) {
  struct {
    const char* endpoint;
    const char* target;
  } cases[] = {
      {"127.0.0.1:37100", "ipv4:127.0.0.1:37100"},
      {"10.1.2.3:8848", "ipv4:10.1.2.3:8848"},
      {"[::1]:37100", "ipv6:[::1]:37100"},
      {"[2001:db8::7]:1", "ipv6:[2001:db8::7]:1"},
      // Names, incomplete or odd endpoints keep the default resolver and its
      // own handling.
      {"localhost:37100", "localhost:37100"},
      {"node.example:37100", "node.example:37100"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1:", "127.0.0.1:"},
      {"127.0.0.1:65536", "127.0.0.1:65536"},
      {"127.0.0.1:http", "127.0.0.1:http"},
      {"127.1:37100", "127.1:37100"},
      {"::1:37100", "::1:37100"},
      {"[fe80::1%eth0]:37100", "[fe80::1%eth0]:37100"},
      {"dns:///127.0.0.1:37100", "dns:///127.0.0.1:37100"},
      {"ipv4:127.0.0.1:37100", "ipv4:127.0.0.1:37100"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DialTarget(c.endpoint), c.target) << c.endpoint;
}

}  // namespace
}  // namespace chainclient
