// The trovexacon program: reads its deployment settings, builds the router and
// serves HTTP on port 8000, and health and metrics on the admin listener when
// TROVEXACON_ADMIN_ADDR asks for it, until SIGTERM or SIGINT; then it lets the requests
// in flight finish (within the stop grace) and exits 0. Quiet: nothing is printed at start.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "common/counters.h"
#include "common/log.h"
#include "service/access_log.h"
#include "service/admin.h"
#include "service/body_budget.h"
#include "service/http_server.h"
#include "service/limits.h"
#include "service/metrics.h"
#include "service/node_connection.h"
#include "service/record_operations.h"
#include "service/routes.h"
#include "service/settings.h"

namespace {

// Each connection needs its socket and, while its request runs, descriptors for the chain
// work: the soft descriptor limit (1024 under many service managers) is raised to the hard
// one, and the connection cap is kept inside what that allows.
void FitDescriptors(service::Limits& limits) {
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) != 0) return;
  if (nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &nofile) != 0) getrlimit(RLIMIT_NOFILE, &nofile);
  }
  constexpr rlim_t kReserve = 64;
  if (nofile.rlim_cur == RLIM_INFINITY || nofile.rlim_cur <= kReserve * 2) return;
  size_t fit = static_cast<size_t>((nofile.rlim_cur - kReserve) / 3);
  if (limits.max_connections > fit) {
    common::LogLine("trovexacon: the descriptor limit " + std::to_string(nofile.rlim_cur) +
                    " allows " + std::to_string(fit) + " connections, not " +
                    std::to_string(limits.max_connections));
    limits.max_connections = fit;
  }
}

}  // namespace

int main() {
  // Stop signals are taken by one thread with sigwait; every thread started from here on
  // (gRPC's, the connections') inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  service::ConfigureAllocatorForBodies();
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
  auto limits = service::LoadLimits();
  if (!limits) {
    common::LogLine(limits.error().text());
    return 2;
  }
  FitDescriptors(*limits);
  limits->operation_copies = &service::OperationCopies;
  const auto grace = limits->stop_grace;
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
  auto server = service::HttpServer::Listen(8000, router, std::move(*limits));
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
  std::thread([stop_signals, s = *server] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    s->Shutdown();
  }).detach();
  auto served = (*server)->Serve();
  if (!served) {
    common::LogLine(served.error().text());
    return 1;
  }
  // Stopped: the requests in flight finish, a write among them from its pre-execution to
  // its post, unless the grace runs out first.
  size_t left = (*server)->WaitForConnections(grace);
  if (left > 0) {
    common::LogLine("trovexacon: stopped with " + std::to_string(left) +
                    " connections still open after the grace period");
  }
  // Connection and gRPC threads may still be winding down: leave without running static
  // destructors under them. Log lines are written unbuffered.
  std::fflush(nullptr);
  std::_Exit(0);
}
