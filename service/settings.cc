#include "service/settings.h"

#include <algorithm>
#include <cstdlib>

namespace service {

std::string NormaliseNode(std::string node) {
  if (node.empty()) return kDefaultNode;
  if (node.front() == '[') {
    // A bracketed IPv6 literal has a port only after "]:".
    if (node.find("]:") != std::string::npos) return node;
    return node + ":" + kDefaultNodePort;
  }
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
  return s;
}

}  // namespace service
