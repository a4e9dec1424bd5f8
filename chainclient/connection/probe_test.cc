// The readiness probe against the in-process fake node: plaintext and TLS peers that take the
// connection, a port where nothing listens, a node stopped after a first probe, and TLS with a
// name the node's certificate does not hold.
#include "chainclient/connection/probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "chainclient/testing/fake_node.h"
#include "chainclient/testing/loopback_listener.h"
#include "chainclient/testing/test_pki.h"

namespace chainclient {
namespace {

constexpr std::chrono::milliseconds kLimit{5000};

TEST(ProbeConnection, Plaintext) {
  auto node = fake::FakeNode::Start();
  ASSERT_TRUE(node);
  const std::string address = node->address();
  EXPECT_TRUE(ProbeConnection(address, std::nullopt, kLimit));
  node.reset();  // stopped: the next probe opens a new connection and finds nobody
  auto down = ProbeConnection(address, std::nullopt, kLimit);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "connection failed");
}

TEST(ProbeConnection, Tls) {
  const auto pki = fake::MakeTestPki("node.test");
  ASSERT_FALSE(pki.ca_cert_pem.empty());
  fake::FakeNodeOptions opts;
  opts.tls = fake::FakeNodeTls{pki.server_cert_pem, pki.server_key_pem, pki.ca_cert_pem};
  auto node = fake::FakeNode::Start(opts);
  ASSERT_TRUE(node);
  const auto dir =
      std::filesystem::temp_directory_path() / ("probe-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca = (dir / "ca.pem").string(), cert = (dir / "client.pem").string(),
                    key = (dir / "client.key").string();
  ASSERT_TRUE(fake::WriteTextFile(ca, pki.ca_cert_pem));
  ASSERT_TRUE(fake::WriteTextFile(cert, pki.client_cert_pem));
  ASSERT_TRUE(fake::WriteTextFile(key, pki.client_key_pem));
  struct Case {
    const char* name;
    std::optional<grpcTLSConfig> tls;
    std::string error;  // empty: ready
  } cases[] = {
      {"tls", grpcTLSConfig{"node.test", ca, cert, key}, ""},
      {"wrong_name", grpcTLSConfig{"other.test", ca, cert, key}, "connection failed"},
      {"plaintext_to_tls", std::nullopt, "connection failed"},
      {"missing_ca", grpcTLSConfig{"node.test", ca + ".none", cert, key},
       "open " + ca + ".none: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ProbeConnection(node->address(), c.tls, kLimit);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  std::filesystem::remove_all(dir);
}

// A peer that takes the TCP connection but never speaks HTTP/2 is not ready.
TEST(ProbeConnection, SilentPeerIsNotReady) {
  testing_support::LoopbackListener silent;
  ASSERT_FALSE(silent.port().empty());
  auto st = ProbeConnection(silent.target(), std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no connection within 300ms");
}

}  // namespace
}  // namespace chainclient
