// Whether a node or an endorser takes a connection: a channel of its own (never shared, never
// reused) with the same TLS settings and arguments as the calls' connections, given up to a
// time limit to become ready. For health checks; stateless and safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "chainclient/connection/options.h"
#include "common/error.h"

namespace chainclient {

// Succeeds once the connection (TCP, then TLS when `tls` has a server name, then HTTP/2) is
// up; fails as soon as it fails, or after `limit`. TLS material errors pass through.
common::Status ProbeConnection(const std::string& target, const std::optional<grpcTLSConfig>& tls,
                               std::chrono::milliseconds limit);

}  // namespace chainclient
