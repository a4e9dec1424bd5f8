/*
 * Turns environment variables, read through a caller-supplied lookup, into one settings value or
 * the first error met. The order is fixed: node endpoint, mnemonic, node TLS, admin address, dump
 * directory, so with several bad settings the earliest is the one reported. An unset variable and
 * an empty one are treated alike throughout. The dump directory is opened last, so a load refused
 * for another reason has not touched it.
 */
#include "service/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace service {
namespace {

constexpr char kAdminAddr[] = "TROVEXACON_ADMIN_ADDR";
constexpr char kAdminAllow[] = "TROVEXACON_ADMIN_ALLOW_NONLOOPBACK";

bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // ::ffff:127.x.x.x reaches the IPv4 loopback.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool IsIpLiteral(const std::string& host) {
  // Sized for the larger IPv6 form, since inet_pton writes 4 or 16 bytes; only its verdict is
  // used.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

common::Result<AdminAddress> ParseAdminAddress(const std::string& text, bool allow_nonloopback) {
  const std::string where = std::string(kAdminAddr) + "=" + text;
  // The last colon splits host from port, because an IPv6 host has colons of its own: "[::1]:9464"
  // gives "[::1]" and "9464".
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    return common::Fail(where + ": want host:port, for example 127.0.0.1:9464");
  }
  AdminAddress a;
  a.host = text.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') {
    a.host = a.host.substr(1, a.host.size() - 2);
  } else if (a.host.find(':') != std::string::npos) {
    return common::Fail(where + ": an IPv6 address goes in brackets, for example [::1]:9464");
  }
  // Must come before the literal check, which would refuse the name. No name lookup is done.
  if (a.host == "localhost") a.host = "127.0.0.1";
  if (!IsIpLiteral(a.host)) return common::Fail(where + ": the host must be an IP address");
  const std::string port = text.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit without an error, so "94x" yields 94 and only the end
  // check refuses it. The range check comes before the narrowing cast, which would turn 65536 into
  // 0.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return common::Fail(where + ": the port must be a number from 1 to 65535");
  }
  a.port = static_cast<uint16_t>(value);
  if (!allow_nonloopback && !IsLoopback(a.host)) {
    return common::Fail(where + ": not a loopback address; set " + kAdminAllow +
                        "=1 to serve health and metrics on it");
  }
  return a;
}

// All four TLS settings or none; the first one missing is named.
common::Result<std::optional<NodeTls>> LoadNodeTls(
    const std::function<const char*(const char*)>& getenv) {
  NodeTls tls;
  const struct {
    const char* name;
    std::string* into;
  } fields[] = {
      {"TROVEXACON_NODE_TLS_SERVER_NAME", &tls.server_name},
      {"TROVEXACON_NODE_TLS_CA_FILE", &tls.ca_file},
      {"TROVEXACON_NODE_TLS_CERT_FILE", &tls.cert_file},
      {"TROVEXACON_NODE_TLS_KEY_FILE", &tls.key_file},
  };
  const char* missing = nullptr;
  bool any = false;
  for (const auto& f : fields) {
    const char* v = getenv(f.name);
    if (v != nullptr && *v != '\0') {
      *f.into = v;
      any = true;
    } else if (missing == nullptr) {
      missing = f.name;
    }
  }
  // Tested before the missing name, which is also set when all four are absent; that case means
  // plaintext, not an error.
  if (!any) return std::optional<NodeTls>();
  if (missing != nullptr) {
    return common::Fail(std::string(missing) +
                        " is not set: TLS to the node needs TROVEXACON_NODE_TLS_SERVER_NAME, "
                        "TROVEXACON_NODE_TLS_CA_FILE, TROVEXACON_NODE_TLS_CERT_FILE and "
                        "TROVEXACON_NODE_TLS_KEY_FILE together");
  }
  return std::optional<NodeTls>(std::move(tls));
}

}  // namespace

std::string NormaliseNode(std::string node) {
  if (node.empty()) return kDefaultNode;
  if (node.front() == '[') {
    // A bracketed IPv6 literal has a port only after "]:".
    if (node.find("]:") != std::string::npos) return node;
    return node + ":" + kDefaultNodePort;
  }
  // Without brackets the colon count decides: none is a bare host, one is host:port, and more are
  // taken as an IPv6 address with no port, so "::1" becomes "[::1]:37100".
  auto colons = std::count(node.begin(), node.end(), ':');
  if (colons == 0) return node + ":" + kDefaultNodePort;
  if (colons == 1) return node;
  return "[" + node + "]:" + kDefaultNodePort;  // a bare IPv6 address
}

common::Result<Settings> LoadSettings(const std::function<const char*(const char*)>& getenv) {
  Settings s;
  const char* node = getenv("TROVEXACON_NODE");
  s.node = NormaliseNode(node ? node : "");
  const char* mnemonic = getenv("TROVEXACON_QUERY_MNEMONIC");
  if (mnemonic == nullptr || *mnemonic == '\0') {
    return common::Fail(
        "TROVEXACON_QUERY_MNEMONIC is not set: the query account's mnemonic is required");
  }
  s.query_mnemonic = mnemonic;
  auto tls = LoadNodeTls(getenv);
  if (!tls) return common::Fail(tls.error());
  s.node_tls = std::move(*tls);
  const char* admin = getenv(kAdminAddr);
  if (admin != nullptr && *admin != '\0') {
    const char* allow = getenv(kAdminAllow);
    auto a = ParseAdminAddress(admin, allow != nullptr && std::strcmp(allow, "1") == 0);
    if (!a) return common::Fail(a.error());
    s.admin = std::move(*a);
  }
  if (const char* dump = getenv("TROVEXACON_TX_DUMP_DIR"); dump != nullptr && *dump != '\0') {
    auto dir = common::DumpDir::Open(dump);
    if (!dir) return common::Fail("TROVEXACON_TX_DUMP_DIR", dir.error());
    s.tx_dump = std::move(*dir);
  }
  return s;
}

}  // namespace service
