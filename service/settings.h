// Deployment settings read once from the environment at start: the node endpoint and
// the query account's mnemonic. The values are secrets of the deployment and are never
// printed. Immutable after loading; safe to share.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"

namespace service {

inline constexpr char kDefaultNode[] = "127.0.0.1:37100";
inline constexpr char kDefaultNodePort[] = "37100";

struct Settings {
  std::string node;            // host:port
  std::string query_mnemonic;  // never empty
};

// Adds the default port to a host given alone ("node.example", "[::1]", "::1").
std::string NormaliseNode(std::string node);

// Reads TROVEXACON_NODE and TROVEXACON_QUERY_MNEMONIC through `getenv`; fails when the
// mnemonic is unset or empty.
common::Result<Settings> LoadSettings(const std::function<const char*(const char*)>& getenv =
                                          [](const char* n) { return std::getenv(n); });

}  // namespace service
