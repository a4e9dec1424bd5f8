// The trovexacon program: reads its deployment settings, builds the router and
// serves HTTP on port 8000 until it is killed, and health and metrics on the admin
// listener when TROVEXACON_ADMIN_ADDR asks for it. Quiet: nothing is printed at start.
#ifdef TROVEXACON_HAVE_ABSL_SYNC
#include <absl/synchronization/mutex.h>
#endif

#include <csignal>
#include <memory>
#include <thread>
#include <utility>

#include "common/counters.h"
#include "common/log.h"
#include "service/access_log.h"
#include "service/admin.h"
#include "service/http_server.h"
#include "service/metrics.h"
#include "service/node_connection.h"
#include "service/record_operations.h"
#include "service/routes.h"
#include "service/settings.h"

int main() {
#ifdef TROVEXACON_HAVE_ABSL_SYNC
  // gRPC takes absl::Mutex on every call; Debian's abseil checks each acquisition for lock-order
  // cycles unless told not to, which cost about a tenth of the CPU of a request under load.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
  // A peer that goes away mid-reply must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto settings = service::LoadSettings();
  if (!settings) {
    common::LogLine(settings.error().text());
    return 2;
  }
  if (settings->node_tls) {
    if (auto tls = service::CheckNodeTls(*settings->node_tls); !tls) {
      common::LogLine(tls.error().text());
      return 2;
    }
  }
  // Metrics are gathered only when the admin listener can show them: without it, port
  // 8000 runs exactly the layers it always had.
  std::unique_ptr<service::ServiceMetrics> metrics;
  std::unique_ptr<service::NodeReadiness> readiness;
  service::RouterSinks sinks;
  sinks.colors = service::AccessLogColorsWanted();
  if (settings->admin) {
    metrics = std::make_unique<service::ServiceMetrics>(service::RoutePaths());
    common::InstallCounterListener(metrics.get());
    sinks.metrics = metrics->Layer();
    readiness = std::make_unique<service::NodeReadiness>(*settings);
  }
  const std::optional<service::AdminAddress> admin = settings->admin;
  service::ChainRecordOperations ops(std::move(*settings));
  auto router = service::BuildRouter(ops, std::move(sinks));
  auto server = service::HttpServer::Listen(8000, router);
  if (!server) {
    common::LogLine(server.error().text());
    return 1;
  }
  if (admin) {
    auto admin_router = service::BuildAdminRouter({[r = readiness.get()] { return r->NotReady(); },
                                                   [m = metrics.get()] { return m->Render(); }});
    auto admin_server = service::HttpServer::Listen(admin->host, admin->port, admin_router);
    if (!admin_server) {
      common::LogLine(admin_server.error().text());
      return 1;
    }
    metrics->SetOpenConnections([s = *server] { return s->open_connections(); });
    std::thread([s = std::move(*admin_server)] {
      if (auto served = s->Serve(); !served) common::LogLine(served.error().text());
    }).detach();
  }
  auto served = (*server)->Serve();
  if (!served) common::LogLine(served.error().text());
  return 1;
}
