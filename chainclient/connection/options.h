// Client options given to XClient::New: another configuration file, gzip
// compression of calls, and TLS with a client certificate. Plain values, built
// and read by the thread that creates the client.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/error.h"

namespace chainclient {

struct grpcTLSConfig {
  std::string serverName;  // name expected in the server's certificate
  std::string cacertFile;  // PEM CA certificates the server must chain to
  std::string certFile;    // PEM client certificate
  std::string keyFile;     // PEM private key of the client certificate

  bool operator==(const grpcTLSConfig&) const = default;
};

struct clientOptions {
  std::string configFile;  // empty: the shared configuration
  bool useGrpcGZIP = false;
  std::optional<grpcTLSConfig> grpcTLS;  // absent: plaintext
};

using ClientOption = std::function<common::Status(clientOptions&)>;

ClientOption WithConfigFile(std::string path);
ClientOption WithGrpcGZIP();
ClientOption WithGrpcTLS(std::string serverName, std::string cacertFile, std::string certFile,
                         std::string keyFile);

}  // namespace chainclient
