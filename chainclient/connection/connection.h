// Long-lived connections to the node and the endorser, shared by every request of the process.
// A Connection is a small fixed set of gRPC channels to one target, each its own HTTP/2
// connection, handed out in turn so that many concurrent calls spread over them instead of
// queueing behind one connection's stream limit and its one transport lock. The channels
// start connecting when the Connection is made, reconnect by themselves with back-off after
// the peer goes away, and ping a peer that leaves calls unanswered.
// Thread-safe: a Connection never changes after Make; its stubs may be used from any thread.
#pragma once

#include <grpcpp/channel.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chainclient/connection/calls.h"
#include "chainclient/connection/options.h"
#include "common/error.h"

namespace chainclient {

// HTTP/2 connections per target. Four carried 256 concurrent requests against the local chain
// without queueing (see docs/performance.md, "Service against the local chain").
inline constexpr int kConnectionsPerTarget = 4;
// Requests larger than this travel on a connection of their own.
inline constexpr size_t kLargeRequest = 64 << 10;

// What tells one connection from another besides its target.
struct ConnectionSettings {
  std::optional<grpcTLSConfig> tls;  // set (with a server name): TLS; absent: plaintext
  bool gzip = false;                 // compress requests
  int channels = kConnectionsPerTarget;
  // A connection with calls in flight and nothing received for this long is pinged; a ping
  // unanswered for as long again closes it and fails its calls as unavailable.
  std::chrono::milliseconds keepalive{20000};
  // Longest wait between two attempts to reconnect to a peer that went away.
  std::chrono::milliseconds max_backoff{5000};
  // How long a connection may take to be set up (TCP, TLS and the peer's HTTP/2 settings)
  // before the attempt fails and the calls waiting for it fail as unavailable.
  std::chrono::milliseconds connect_timeout{20000};

  bool operator==(const ConnectionSettings&) const = default;
};

// The settings of the node connection a client with `opt` uses: TLS when a server name is
// set, gzip when asked for.
ConnectionSettings NodeSettings(const clientOptions& opt);

class Connection {
 public:
  // Makes the channels and starts connecting them without waiting. Fails only on TLS
  // material errors (passed through with their own texts).
  static common::Result<std::shared_ptr<Connection>> Make(const std::string& target,
                                                          const ConnectionSettings& settings);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& target() const { return target_; }
  size_t size() const { return lanes_.size(); }
  // The calls over this connection's channels. Each call takes the channel in turn for its
  // request: requests larger than kLargeRequest have a channel of their own when there are
  // several.
  NodeCalls& node() { return *node_; }
  EndorserCalls& endorser() { return *endorser_; }
  // The channel at `i` (tests and diagnostics).
  grpc::Channel& channel(size_t i) const { return *lanes_[i].channel; }

 private:
  struct Lane {
    std::shared_ptr<grpc::Channel> channel;
  };
  explicit Connection(std::string target) : target_(std::move(target)) {}
  Lane* ReadyInTurn(size_t first, size_t count, Lane*& fallback);
  size_t For(size_t request_bytes);

  std::string target_;
  std::vector<Lane> lanes_;
  std::atomic<size_t> next_{0};
  std::unique_ptr<NodeCalls> node_;
  std::unique_ptr<EndorserCalls> endorser_;
};

// The process's one connection to `target` with `settings`, made at the first call that
// asks for it and kept for the life of the process. A failure to make it is not kept: the
// next call tries again. Thread-safe.
common::Result<std::shared_ptr<Connection>> SharedConnection(const std::string& target,
                                                             const ConnectionSettings& settings);

}  // namespace chainclient
