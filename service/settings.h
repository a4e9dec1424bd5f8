// Deployment settings read once from the environment at start: the node endpoint, the query
// account's mnemonic, TLS to the node and the optional admin listener. The node endpoint and
// the mnemonic are secrets of the deployment and are never printed. Immutable after loading;
// safe to share.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/dump_dir.h"
#include "common/error.h"

namespace service {

inline constexpr char kDefaultNode[] = "127.0.0.1:37100";
inline constexpr char kDefaultNodePort[] = "37100";

// TLS to the node: all four settings together, or none (plaintext).
struct NodeTls {
  std::string server_name;  // TROVEXACON_NODE_TLS_SERVER_NAME
  std::string ca_file;      // TROVEXACON_NODE_TLS_CA_FILE
  std::string cert_file;    // TROVEXACON_NODE_TLS_CERT_FILE
  std::string key_file;     // TROVEXACON_NODE_TLS_KEY_FILE
};

// The admin listener's address: an IP literal and a port.
struct AdminAddress {
  std::string host;  // "127.0.0.1", "::1"
  uint16_t port = 0;
};

struct Settings {
  std::string node;            // host:port
  std::string query_mnemonic;  // never empty
  std::optional<NodeTls> node_tls = std::nullopt;
  std::optional<AdminAddress> admin = std::nullopt;  // absent: no admin listener
  // TROVEXACON_TX_DUMP_DIR: where every posted transaction is copied for trovexacon-tx;
  // null (off) when unset or empty.
  std::shared_ptr<common::DumpDir> tx_dump;
};

// Adds the default port to a host given alone ("node.example", "[::1]", "::1").
std::string NormaliseNode(std::string node);

// Reads TROVEXACON_NODE, TROVEXACON_QUERY_MNEMONIC, the TROVEXACON_NODE_TLS_* settings,
// TROVEXACON_ADMIN_ADDR, TROVEXACON_ADMIN_ALLOW_NONLOOPBACK and TROVEXACON_TX_DUMP_DIR through `getenv`. Fails, with a
// text naming the setting, when the mnemonic is unset or empty, when the TLS settings are
// only partly given, or when the admin address is malformed, or not a loopback address
// without TROVEXACON_ADMIN_ALLOW_NONLOOPBACK=1, or when TROVEXACON_TX_DUMP_DIR is set
// and that directory cannot be made or opened.
common::Result<Settings> LoadSettings(const std::function<const char*(const char*)>& getenv =
                                          [](const char* n) { return std::getenv(n); });

}  // namespace service
