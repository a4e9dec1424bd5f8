// Plaintext node connections made over a socket we connect ourselves. gRPC's own client
// channel runs a resolver, a load-balancing policy and a subchannel with its connectivity
// watchers for every channel; a client that makes one connection for one operation and drops
// it uses none of that, and building and tearing it down cost more CPU than the calls it
// carries. A channel made over an already connected socket has only the HTTP/2 transport.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace chainclient {

// Host and port of a plain "host:port" or "[v6 address]:port" target; nullopt for any other
// form (a scheme such as "dns:///", "ipv4:" or "unix:", or no port), which only gRPC's own
// resolver understands.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> SplitHostPort(const std::string& target);

// gRPC's own minimum connect time: how long a connection may take before the node is
// reported unavailable.
inline constexpr std::chrono::milliseconds kConnectTimeout{20000};

// Connects a TCP socket to the first address of `target` that accepts, trying them in the
// resolver's order, each within `timeout`. Returns the socket, non-blocking and with Nagle's
// algorithm off, as gRPC's own connections are.
common::Result<int> DialTcp(const HostPort& target,
                            std::chrono::milliseconds timeout = kConnectTimeout);

// A connection to a plain "host:port" target that starts when it is made and becomes a
// channel on first use, so that connecting overlaps whatever the caller does in between.
// A numeric host is connected at once without waiting; a name is resolved at first use,
// since resolving could block.
class DirectDial {
 public:
  // Nullopt when the target has another form. `timeout` bounds the connect and how long the
  // channel waits for a peer that has stopped answering.
  static std::optional<DirectDial> Start(const std::string& target,
                                         std::chrono::milliseconds timeout = kConnectTimeout);
  DirectDial(DirectDial&& other) noexcept;
  DirectDial& operator=(DirectDial&& other) noexcept;
  DirectDial(const DirectDial&) = delete;
  ~DirectDial();

  // Waits for the connection and returns a channel over it, with `args` and the target as the
  // authority of its calls, as gRPC's own channel would send. Null when it cannot be reached:
  // the caller then makes gRPC's own channel, which reports the failure in gRPC's words on the
  // first call. Call once.
  std::shared_ptr<grpc::Channel> Finish(grpc::ChannelArguments args);

 private:
  DirectDial(std::string target, HostPort host_port, std::chrono::milliseconds timeout);

  std::string target_;
  HostPort host_port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;          // the connecting socket of a numeric host
  bool failed_ = false;  // the connect could not start
};

}  // namespace chainclient
