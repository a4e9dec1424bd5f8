#include "chainclient/connection/probe.h"

#include <grpcpp/grpcpp.h>

#include "chainclient/connection/channel_settings.h"

namespace chainclient {

common::Status ProbeConnection(const std::string& target, const std::optional<grpcTLSConfig>& tls,
                               std::chrono::milliseconds limit) {
  grpc::ChannelArguments args = BaseArguments();
  // A connection of its own, never one that gRPC's process-wide pool of subchannels still
  // holds from an earlier probe: each probe is to show the peer's state of now.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (tls && !tls->serverName.empty()) {
    auto made = TlsCredentials(*tls, args);
    if (!made) return common::Fail(made.error());
    creds = std::move(*made);
  }
  auto channel = grpc::CreateCustomChannel(target, creds, args);
  if (!channel) return common::Fail("cannot create a channel");
  const auto deadline = std::chrono::system_clock::now() + limit;
  // GetState(true) starts connecting; a failed attempt shows as TRANSIENT_FAILURE at once,
  // so an unreachable peer is reported without waiting for the whole limit.
  grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
  while (true) {
    if (state == GRPC_CHANNEL_READY) return {};
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return common::Fail("connection failed");
    }
    if (!channel->WaitForStateChange(state, deadline)) {
      return common::Fail("no connection within " + std::to_string(limit.count()) + "ms");
    }
    state = channel->GetState(/*try_to_connect=*/true);
  }
}

}  // namespace chainclient
