/*
 * Builds setters that capture their arguments now and write them into a clientOptions only when
 * called, each touching just its own field, so of two options of one kind the later wins.
 */
#include "chainclient/connection/options.h"

#include <utility>

namespace chainclient {

ClientOption WithConfigFile(std::string path) {
  return [path = std::move(path)](clientOptions& o) -> common::Status {
    o.configFile = path;
    return {};
  };
}

ClientOption WithGrpcGZIP() {
  return [](clientOptions& o) -> common::Status {
    o.useGrpcGZIP = true;
    return {};
  };
}

ClientOption WithGrpcTLS(std::string serverName, std::string cacertFile, std::string certFile,
                         std::string keyFile) {
  grpcTLSConfig tls{std::move(serverName), std::move(cacertFile), std::move(certFile),
                    std::move(keyFile)};
  return [tls = std::move(tls)](clientOptions& o) -> common::Status {
    // Copied, not moved, so the option can be applied again.
    o.grpcTLS = tls;
    return {};
  };
}

}  // namespace chainclient
