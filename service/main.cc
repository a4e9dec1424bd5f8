// The trovexacon program: reads its deployment settings, builds the router and
// serves HTTP on port 8000 until it is killed. Quiet: nothing is printed at start.
#ifdef TROVEXACON_HAVE_ABSL_SYNC
#include <absl/synchronization/mutex.h>
#endif

#include <grpc/event_engine/event_engine.h>
#include <grpc/grpc.h>

#include <csignal>
#include <memory>
#include <utility>

#include "common/log.h"
#include "service/access_log.h"
#include "service/http_server.h"
#include "service/record_operations.h"
#include "service/routes.h"
#include "service/settings.h"

namespace {

using grpc_event_engine::experimental::EndpointConfig;
using grpc_event_engine::experimental::EventEngine;
using grpc_event_engine::experimental::MemoryAllocator;
using grpc_event_engine::experimental::MemoryAllocatorFactory;

// gRPC keeps its default event engine (a pool of one thread per core, and its timers) only
// while some channel refers to it, and builds a new one for the next channel after the last
// one has gone. With a channel per request that means starting and joining the whole pool
// whenever the service is momentarily idle. The engines gRPC asks for are therefore thin
// handles onto one engine made at start that lives as long as the process.
class LastingEngine final : public EventEngine {
 public:
  explicit LastingEngine(std::shared_ptr<EventEngine> engine) : engine_(std::move(engine)) {}

  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const EndpointConfig& config,
      std::unique_ptr<MemoryAllocatorFactory> memory_allocator_factory) override {
    return engine_->CreateListener(std::move(on_accept), std::move(on_shutdown), config,
                                   std::move(memory_allocator_factory));
  }
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& addr,
                           const EndpointConfig& args, MemoryAllocator memory_allocator,
                           Duration timeout) override {
    return engine_->Connect(std::move(on_connect), addr, args, std::move(memory_allocator),
                            timeout);
  }
  bool CancelConnect(ConnectionHandle handle) override { return engine_->CancelConnect(handle); }
  bool IsWorkerThread() override { return engine_->IsWorkerThread(); }
  std::unique_ptr<DNSResolver> GetDNSResolver(
      const DNSResolver::ResolverOptions& options) override {
    return engine_->GetDNSResolver(options);
  }
  void Run(Closure* closure) override { engine_->Run(closure); }
  void Run(absl::AnyInvocable<void()> closure) override { engine_->Run(std::move(closure)); }
  TaskHandle RunAfter(Duration when, Closure* closure) override {
    return engine_->RunAfter(when, closure);
  }
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override {
    return engine_->RunAfter(when, std::move(closure));
  }
  bool Cancel(TaskHandle handle) override { return engine_->Cancel(handle); }

 private:
  std::shared_ptr<EventEngine> engine_;
};

// Runs after grpc_init (the engine needs gRPC's core up) and before the first channel.
void KeepOneEventEngine() {
  std::shared_ptr<EventEngine> engine = grpc_event_engine::experimental::CreateEventEngine();
  grpc_event_engine::experimental::SetEventEngineFactory(
      [engine]() -> std::unique_ptr<EventEngine> { return std::make_unique<LastingEngine>(engine); });
}

}  // namespace

int main() {
#ifdef TROVEXACON_HAVE_ABSL_SYNC
  // gRPC takes absl::Mutex on every call; Debian's abseil checks each acquisition for lock-order
  // cycles unless told not to, which cost about a tenth of the CPU of a request under load.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
  // gRPC's process-wide state (its executor, timer and event-engine threads) lives while any
  // channel does and is torn down with the last one. Each request has its own channel, so an
  // idle moment between requests would start and stop all of it again; this reference, held
  // for the life of the process, keeps it up. Connections stay per request.
  grpc_init();
  KeepOneEventEngine();
  // A peer that goes away mid-reply must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto settings = service::LoadSettings();
  if (!settings) {
    common::LogLine(settings.error().text());
    return 2;
  }
  service::ChainRecordOperations ops(std::move(*settings));
  service::RouterSinks sinks;
  sinks.colors = service::AccessLogColorsWanted();
  auto router = service::BuildRouter(ops, std::move(sinks));
  auto server = service::HttpServer::Listen(8000, router);
  if (!server) {
    common::LogLine(server.error().text());
    return 1;
  }
  auto served = (*server)->Serve();
  if (!served) common::LogLine(served.error().text());
  return 1;
}
