// How the service reaches its node: the client options every request's XClient carries
// (TLS from the settings), the start-time check of the TLS material, and the readiness
// probe behind the admin listener's /readyz. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chainclient/connection/options.h"
#include "common/error.h"
#include "service/settings.h"

namespace service {

// The options of every XClient the record operations make: TLS when it is set, else none.
std::vector<chainclient::ClientOption> NodeClientOptions(const Settings& settings);

// Reads and checks the TLS material once at start, so that a deployment with a missing file,
// a key of another certificate or a CA file without certificates stops before serving. The
// error names the setting at fault and the reason; it never holds key material.
common::Status CheckNodeTls(const NodeTls& tls);

// Whether the node (and, with compliance checks on, the endorser) takes connections.
// A probe opens connections of its own, so concurrent callers share one probe at a time
// and a result younger than `kReuse` is handed out again.
class NodeReadiness {
 public:
  explicit NodeReadiness(const Settings& settings);
  // Empty when ready, else a short text ("node unreachable") without any endpoint.
  std::optional<std::string> NotReady();

  static constexpr std::chrono::milliseconds kProbeLimit{1500};
  static constexpr std::chrono::milliseconds kReuse{1000};

 private:
  std::optional<std::string> Probe();

  std::string node_;
  std::optional<chainclient::grpcTLSConfig> tls_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_;
  bool probed_ = false;
  std::optional<std::string> last_result_;
};

}  // namespace service
