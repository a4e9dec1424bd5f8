// Reading the deployment settings: TLS to the node all or nothing, and the admin listener's
// address with its loopback rule.
#include "service/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace service {
namespace {

using Env = std::map<std::string, std::string>;

// Supplies the mnemonic that every load requires, so a test lists only the settings it is about.
// emplace leaves a mnemonic already in the map unchanged. The lookup returns pointers into the
// map's strings, which live until this call returns.
common::Result<Settings> Load(Env env) {
  env.emplace("TROVEXACON_QUERY_MNEMONIC", "some words");
  return LoadSettings([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(Settings, NodeTlsIsAllOrNothing) {
  const Env all = {{"TROVEXACON_NODE_TLS_SERVER_NAME", "node.example"},
                   {"TROVEXACON_NODE_TLS_CA_FILE", "/etc/ca.pem"},
                   {"TROVEXACON_NODE_TLS_CERT_FILE", "/etc/client.pem"},
                   {"TROVEXACON_NODE_TLS_KEY_FILE", "/etc/client.key"}};
  auto none = Load({});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->node_tls);
  // A variable present but empty counts as unset, so this is the plaintext case and not a partial
  // one.
  auto empty = Load({{"TROVEXACON_NODE_TLS_SERVER_NAME", ""}});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->node_tls);

  auto full = Load(all);
  ASSERT_TRUE(full) << full.error().text();
  ASSERT_TRUE(full->node_tls);
  EXPECT_EQ(full->node_tls->server_name, "node.example");
  EXPECT_EQ(full->node_tls->ca_file, "/etc/ca.pem");
  EXPECT_EQ(full->node_tls->cert_file, "/etc/client.pem");
  EXPECT_EQ(full->node_tls->key_file, "/etc/client.key");

  // Each one left out is named.
  for (const auto& [name, value] : all) {
    SCOPED_TRACE(name);
    Env partial = all;
    // With one name erased and the other three set, the erased one is the only candidate for the
    // message, whatever order the loader checks them in.
    partial.erase(name);
    auto s = Load(partial);
    ASSERT_FALSE(s);
    // rfind with position 0 can match only at the start, so this is a prefix test: the missing
    // name must open the message.
    EXPECT_EQ(s.error().text().rfind(name + " is not set: TLS to the node needs ", 0), 0u)
        << s.error().text();
  }
}

TEST(Settings, AdminAddress) {
  struct Case {
    std::string addr;
    bool allow;
    std::string host;  // empty: refused
    uint16_t port;
    std::string error;  // what the refusal says after "TROVEXACON_ADMIN_ADDR=<addr>: "
  } cases[] = {
      {"127.0.0.1:9464", false, "127.0.0.1", 9464, ""},
      {"127.8.9.10:1", false, "127.8.9.10", 1, ""},
      {"localhost:9464", false, "127.0.0.1", 9464, ""},
      {"[::1]:9464", false, "::1", 9464, ""},
      {"[::ffff:127.0.0.1]:9464", false, "::ffff:127.0.0.1", 9464, ""},
      {"0.0.0.0:9464", true, "0.0.0.0", 9464, ""},
      {"[::]:9464", true, "::", 9464, ""},
      {"10.1.2.3:9464", true, "10.1.2.3", 9464, ""},
      {"0.0.0.0:9464", false, "", 0,
       "not a loopback address; set TROVEXACON_ADMIN_ALLOW_NONLOOPBACK=1 to serve health and "
       "metrics on it"},
      {"[::]:9464", false, "", 0, "not a loopback address; set"},
      {"10.1.2.3:9464", false, "", 0, "not a loopback address; set"},
      {"9464", false, "", 0, "want host:port, for example 127.0.0.1:9464"},
      {"::1:9464", false, "", 0, "an IPv6 address goes in brackets"},
      {"admin.example:9464", true, "", 0, "the host must be an IP address"},
      {"127.0.0.1:", false, "", 0, "the port must be a number from 1 to 65535"},
      {"127.0.0.1:0", false, "", 0, "the port must be a number from 1 to 65535"},
      {"127.0.0.1:65536", false, "", 0, "the port must be a number from 1 to 65535"},
      {"127.0.0.1:94x", false, "", 0, "the port must be a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr + (c.allow ? " allowed" : ""));
    Env env = {{"TROVEXACON_ADMIN_ADDR", c.addr}};
    if (c.allow) env.emplace("TROVEXACON_ADMIN_ALLOW_NONLOOPBACK", "1");
    auto s = Load(env);
    // An empty host can mark a refusal because an accepted address always has a valid IP literal
    // as its host.
    if (c.host.empty()) {
      ASSERT_FALSE(s);
      // Compared as a prefix, so a case may give just the opening words of the refusal, as the
      // shorter "not a loopback address; set" entries do.
      EXPECT_EQ(s.error().text().rfind("TROVEXACON_ADMIN_ADDR=" + c.addr + ": " + c.error, 0), 0u)
          << s.error().text();
      continue;
    }
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(s->admin);
    // The stored host is the parsed form, not the input text: brackets are gone and localhost has
    // become 127.0.0.1.
    EXPECT_EQ(s->admin->host, c.host);
    EXPECT_EQ(s->admin->port, c.port);
  }
  // Leaving the address out is no error; the load succeeds and the optional stays empty.
  auto off = Load({});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->admin);
  // Only "1" opens a non-loopback address.
  EXPECT_FALSE(Load(
      {{"TROVEXACON_ADMIN_ADDR", "0.0.0.0:9464"}, {"TROVEXACON_ADMIN_ALLOW_NONLOOPBACK", "yes"}}));
}

}  // namespace
}  // namespace service
