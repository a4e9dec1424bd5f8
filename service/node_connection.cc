/*
 * Turns the TLS settings into the options of the chain clients, checks the files behind them at
 * start, and answers whether the node can be reached. Clients and node probes use the same four
 * values, and without TLS settings both go without TLS. Probe results are kept under one mutex, so
 * a caller may wait for another caller's probe and then share its result.
 */
#include "service/node_connection.h"

#include <grpcpp/support/channel_arguments.h>

#include "chainclient/config/config.h"
#include "chainclient/config/read_file.h"
#include "chainclient/connection/channel_settings.h"
#include "chainclient/connection/probe.h"

namespace service {
namespace {

// Filled by position: the order here must stay that of the struct's fields.
chainclient::grpcTLSConfig ClientTls(const NodeTls& tls) {
  return chainclient::grpcTLSConfig{tls.server_name, tls.ca_file, tls.cert_file, tls.key_file};
}

}  // namespace

std::vector<chainclient::ClientOption> NodeClientOptions(const Settings& settings) {
  std::vector<chainclient::ClientOption> options;
  if (settings.node_tls) {
    const NodeTls& t = *settings.node_tls;
    options.push_back(chainclient::WithGrpcTLS(t.server_name, t.ca_file, t.cert_file, t.key_file));
  }
  return options;
}

common::Status CheckNodeTls(const NodeTls& tls) {
  const struct {
    const char* name;
    const std::string& path;
  } files[] = {
      {"TROVEXACON_NODE_TLS_CA_FILE", tls.ca_file},
      {"TROVEXACON_NODE_TLS_CERT_FILE", tls.cert_file},
      {"TROVEXACON_NODE_TLS_KEY_FILE", tls.key_file},
  };
  // Reading the files first ties an open or read error to its own setting; the credential errors
  // below can be told apart only by their text.
  for (const auto& f : files) {
    if (auto read = chainclient::ReadWholeFile(f.path); !read) {
      return common::Fail(f.name, read.error());
    }
  }
  // The same checks as every client's connection: certificate and key, their match, the CA
  // pool. Their texts say which file is at fault.
  grpc::ChannelArguments args;
  auto creds = chainclient::TlsCredentials(ClientTls(tls), args);
  if (creds) return {};
  const std::string text = creds.error().text();
  // The key is the fallback, so a key that does not match its certificate is reported under the
  // key setting.
  const char* name = "TROVEXACON_NODE_TLS_KEY_FILE";
  if (text.find("certificate input") != std::string::npos) {
    name = "TROVEXACON_NODE_TLS_CERT_FILE";
  } else if (text.find("ca cert") != std::string::npos) {
    name = "TROVEXACON_NODE_TLS_CA_FILE";
  }
  return common::Fail(name, creds.error());
}

NodeReadiness::NodeReadiness(const Settings& settings) : node_(settings.node) {
  if (settings.node_tls) tls_ = ClientTls(*settings.node_tls);
}

std::optional<std::string> NodeReadiness::NotReady() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (!probed_ || now - last_ >= kReuse) {
    last_result_ = Probe();
    // The clock is read again because a probe may outlast `kReuse`; with `now`, a slow result
    // would be stale as soon as it was stored.
    last_ = std::chrono::steady_clock::now();
    probed_ = true;
  }
  return last_result_;
}

std::optional<std::string> NodeReadiness::Probe() {
  if (!chainclient::ProbeConnection(node_, tls_, kProbeLimit)) return "node unreachable";
  const chainclient::CommConfig& cfg = chainclient::GetInstance();
  // Reached only when the node answered. The endorser is probed without TLS even when the node
  // uses it.
  if (cfg.ComplianceCheck.IsNeedComplianceCheck &&
      !chainclient::ProbeConnection(cfg.EndorseServiceHost, std::nullopt, kProbeLimit)) {
    return "endorser unreachable";
  }
  return std::nullopt;
}

}  // namespace service
