#include "chainclient/connection/connection.h"

#include <grpc/compression.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "chainclient/connection/channel_settings.h"

namespace chainclient {

namespace {

// The distribution's abseil is built with its debug checks on, so every lock of every gRPC
// mutex also updates a process-wide lock-order graph under one global spin lock, and every
// mutex freed (several per call) is taken out of it again: about a tenth of the instructions
// of a call, and a lock that all calling threads queue on. Lock-order checking is a
// development aid; the process turns it off once, before its first channel.
void ConfigureGrpcLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
}

}  // namespace

ConnectionSettings NodeSettings(const clientOptions& opt) {
  ConnectionSettings s;
  if (opt.grpcTLS && !opt.grpcTLS->serverName.empty()) s.tls = opt.grpcTLS;
  s.gzip = opt.useGrpcGZIP;
  return s;
}

common::Result<std::shared_ptr<Connection>> Connection::Make(const std::string& target,
                                                             const ConnectionSettings& settings) {
  ConfigureGrpcLibrary();
  grpc::ChannelArguments args = BaseArguments();
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (settings.tls) {
    auto tls = TlsCredentials(*settings.tls, args);
    if (!tls) return common::Fail(tls.error());
    creds = std::move(*tls);
  }
  if (settings.gzip) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  // A call has no deadline, so a peer that took the connection and stopped answering (a
  // stopped node, whose kernel still holds the socket) would hold its calls for good; the
  // unanswered ping ends the connection instead. A slow node that is alive answers pings.
  const int keepalive_ms = static_cast<int>(settings.keepalive.count());
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, keepalive_ms);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, keepalive_ms);
  // gRPC's own ceiling is two minutes: a node back after a long outage would wait that long.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(settings.max_backoff.count()));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS,
              static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                  1000, settings.max_backoff.count())));
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
              static_cast<int>(settings.connect_timeout.count()));
  // Channels with equal arguments would share one subchannel, and so one HTTP/2 connection,
  // through gRPC's process-wide pool; each channel of the set keeps its own.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Per-call work that these connections do not use, about 8% of a call's instructions: the
  // retry layer (no retry policy is configured, and the client never repeats a call, so a
  // write reaches the node at most once) and channelz's per-call accounting. (The minimal
  // filter stack would save a little more, but it drops the reply size limit and gzip.)
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  // The bandwidth probe raises the frame size this side announces, and gRPC sizes each read
  // by the frame it is in: after a reply of a few MiB every connection kept megabytes of
  // read buffers for good (about 20 MB over the set, 1.5 MiB of it resident). Replies are
  // small except for large records, and those still flow at the default window.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);

  std::shared_ptr<Connection> conn(new Connection(target));
  const int n = settings.channels > 0 ? settings.channels : 1;
  conn->lanes_.reserve(static_cast<size_t>(n));
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < n; ++i) {
    Lane lane;
    lane.channel = grpc::CreateCustomChannel(target, creds, args);
    // Connect now, TLS or not, so the first call does not pay for the handshake.
    lane.channel->GetState(/*try_to_connect=*/true);
    channels.push_back(lane.channel);
    conn->lanes_.push_back(std::move(lane));
  }
  // The calls live as long as the connection, so they may hold on to it by address.
  Connection* self = conn.get();
  auto pick = [self](size_t request_bytes) { return self->For(request_bytes); };
  conn->node_ = std::make_unique<NodeCalls>(channels, pick);
  conn->endorser_ = std::make_unique<EndorserCalls>(channels, pick);
  return conn;
}

// In turn over lanes [first, first + count), but past a channel that waits out its reconnect
// back-off while another one is connected: each channel backs off on its own after the peer
// went away, so once the peer is back some channels are up while others would still fail
// their calls at once for seconds. Null when none of them is up; `fallback` is then the first
// one that is not failing, or the one in turn.
Connection::Lane* Connection::ReadyInTurn(size_t first, size_t count, Lane*& fallback) {
  const size_t start = next_.fetch_add(1, std::memory_order_relaxed);
  fallback = nullptr;
  for (size_t k = 0; k < count; ++k) {
    Lane& lane = lanes_[first + (start + k) % count];
    const grpc_connectivity_state state = lane.channel->GetState(/*try_to_connect=*/false);
    if (state == GRPC_CHANNEL_READY) return &lane;
    if (fallback == nullptr && state != GRPC_CHANNEL_TRANSIENT_FAILURE) fallback = &lane;
  }
  if (fallback == nullptr) fallback = &lanes_[first + start % count];
  return nullptr;
}

// Requests larger than kLargeRequest keep to the last channel and the others share the rest,
// so that a small call never waits behind megabytes of another call's bytes on the same
// connection (a 10 MiB record takes several milliseconds to cross). When the share of a call
// has no channel up, any channel that is up takes it; when none is, the share's own channel
// does (and fails the call as unavailable at once).
size_t Connection::For(size_t request_bytes) {
  const size_t n = lanes_.size();
  Lane* fallback = nullptr;
  auto index = [&](const Lane* lane) { return static_cast<size_t>(lane - lanes_.data()); };
  if (n < 2) {
    Lane* ready = ReadyInTurn(0, n, fallback);
    return index(ready != nullptr ? ready : fallback);
  }
  const bool large = request_bytes > kLargeRequest;
  Lane* ready = large ? ReadyInTurn(n - 1, 1, fallback) : ReadyInTurn(0, n - 1, fallback);
  if (ready != nullptr) return index(ready);
  Lane* own = fallback;
  ready = ReadyInTurn(0, n, fallback);
  return index(ready != nullptr ? ready : own);
}

namespace {

struct Registry {
  std::mutex mu;
  struct Entry {
    std::string target;
    ConnectionSettings settings;
    std::shared_ptr<Connection> conn;
  };
  std::vector<Entry> entries;
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // lives for the process, like its connections
  return *r;
}

}  // namespace

common::Result<std::shared_ptr<Connection>> SharedConnection(const std::string& target,
                                                             const ConnectionSettings& settings) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  for (const auto& e : r.entries) {
    if (e.target == target && e.settings == settings) return e.conn;
  }
  auto made = Connection::Make(target, settings);
  if (!made) return common::Fail(made.error());
  r.entries.push_back({target, settings, *made});
  return *made;
}

}  // namespace chainclient
