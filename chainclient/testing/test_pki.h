// Throwaway TLS material for tests: a self-signed P-256 CA and a server and a
// client certificate it issued, all as PEM texts, made in memory with OpenSSL.
// Each call makes fresh keys; thread-safe.
#pragma once

#include <string>

namespace chainclient::fake {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;  // subject alternative name: DNS:<server_name>
  std::string server_key_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
};

// Empty texts when OpenSSL fails (tests then fail on their own checks).
TestPki MakeTestPki(const std::string& server_name);

// Writes `text` to `path`; false on failure.
bool WriteTextFile(const std::string& path, const std::string& text);

}  // namespace chainclient::fake
