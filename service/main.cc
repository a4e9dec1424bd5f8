// The trovexacon program: reads its deployment settings, builds the router and
// serves HTTP on port 8000, and health and metrics on the admin listener when
// TROVEXACON_ADMIN_ADDR asks for it, until SIGTERM or SIGINT; then it lets the requests
// in flight finish (within the stop grace) and exits 0. Quiet: nothing is printed at start.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/counters.h"
#include "common/log.h"
#include "common/program_info.h"
#include "crypto/hdwallet/derive_pool.h"
#include "service/access_log.h"
#include "service/batched_log.h"
#include "service/http/body_budget.h"
#include "service/http/io_pool.h"
#include "service/http/off_loop.h"
#include "service/http/server.h"
#include "service/http/limits.h"
#include "service/node_connection.h"
#include "service/operator/admin.h"
#include "service/operator/metrics.h"
#include "service/record_operations.h"
#include "service/routes.h"
#include "service/settings.h"

namespace {

constexpr char kUsage[] = "usage: trovexacon [--help | --version]\n";

constexpr char kHelp[] =
    "usage: trovexacon [--help | --version]\n"
    "\n"
    "Serves /query, /create, /update and /addAdmin over HTTP on port 8000 until SIGTERM or\n"
    "SIGINT. It takes no arguments: the settings come from the environment.\n"
    "\n"
    "Settings (default in brackets):\n"
    "  TROVEXACON_QUERY_MNEMONIC       the query account's mnemonic [none: required]\n"
    "  TROVEXACON_NODE                 the node, host:port or a host alone for port 37100\n"
    "                                  [127.0.0.1:37100]\n"
    "  TROVEXACON_ACCOUNT_PASSWORD     the password text of every account derivation\n"
    "                                  [maple crow at dusk!]\n"
    "  TROVEXACON_NODE_TLS_SERVER_NAME, TROVEXACON_NODE_TLS_CA_FILE,\n"
    "  TROVEXACON_NODE_TLS_CERT_FILE, TROVEXACON_NODE_TLS_KEY_FILE\n"
    "                                  TLS to the node with a client certificate: the name\n"
    "                                  the node's certificate holds, the CA file, the client\n"
    "                                  certificate and its key (PEM), all four or none\n"
    "                                  [none: plaintext]\n"
    "  TROVEXACON_ADMIN_ADDR           the admin listener (/healthz, /readyz, /metrics),\n"
    "                                  IP:port such as 127.0.0.1:9464 [none: off]\n"
    "  TROVEXACON_ADMIN_ALLOW_NONLOOPBACK\n"
    "                                  1 lets the admin listener take a non-loopback address\n"
    "                                  [unset: loopback only]\n"
    "  TROVEXACON_TX_DUMP_DIR          copy every posted transaction into this directory,\n"
    "                                  for trovexacon-tx [none: off]\n"
    "  TROVEXACON_PBKDF2_LANES         auto, scalar, sse, avx2 or avx512: the widest SIMD\n"
    "                                  lanes concurrent derivations may share [auto]\n"
    "  TROVEXACON_MAX_CONNECTIONS      open connections on port 8000 [16384]\n"
    "  TROVEXACON_HEAD_TIMEOUT         seconds for a whole request head [60]\n"
    "  TROVEXACON_IDLE_TIMEOUT         seconds a keep-alive connection may idle [60]\n"
    "  TROVEXACON_BODY_TIMEOUT         seconds to wait for the next piece of a body, or for\n"
    "                                  the client to take a piece of the reply [30]\n"
    "  TROVEXACON_BODY_MEMORY          request-body memory of all requests together [256m]\n"
    "  TROVEXACON_UNREAD_BODY_LIMIT    unread body read and dropped to keep a connection\n"
    "                                  [256k]\n"
    "  TROVEXACON_MAX_BODY             the largest body read at all [64m]\n"
    "  TROVEXACON_STOP_GRACE           seconds a stop waits for the requests in flight [30]\n"
    "Sizes take an optional k, m or g (powers of 1024); times are seconds, fractions allowed.\n"
    "The client configuration is conf/sdk.yaml under the working directory (optional).\n"
    "\n"
    "Exit status: 0 stopped, 1 a listener could not be opened, 2 a setting is missing or wrong.\n";

// Each open connection holds its socket, and so may each connection that lingers after its
// reply (as many as the cap, see service/http/linger.h); the node connections are shared and
// the loops hold a few descriptors each. The soft descriptor limit (1024 under many service
// managers) is raised to the hard one, and the connection cap is kept inside what that
// allows. A cap that was asked for and does not fit is said; the default is fitted quietly.
void FitDescriptors(service::Limits& limits, bool cap_asked) {
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) != 0) return;
  if (nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &nofile) != 0) getrlimit(RLIMIT_NOFILE, &nofile);
  }
  // Standard streams, listeners, files, the node connections, and each loop's poller,
  // wake-up and timer descriptors.
  const size_t loops = limits.loops != 0 ? limits.loops : service::IoPool::AffinityCpus();
  const rlim_t reserve = 64 + 4 * static_cast<rlim_t>(loops);
  if (nofile.rlim_cur == RLIM_INFINITY || nofile.rlim_cur <= reserve * 2) return;
  size_t fit = static_cast<size_t>((nofile.rlim_cur - reserve) / 2);
  if (limits.max_connections > fit && !cap_asked) {
    limits.max_connections = fit;
  } else if (limits.max_connections > fit) {
    common::LogLine("trovexacon: the descriptor limit " + std::to_string(nofile.rlim_cur) +
                    " allows " + std::to_string(fit) + " connections, not " +
                    std::to_string(limits.max_connections));
    limits.max_connections = fit;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (auto done = common::AnswerHelpOrVersion(argc, argv, "trovexacon", kHelp)) return *done;
  if (argc > 1) {
    common::WriteAll(STDERR_FILENO, "trovexacon: unexpected argument " + std::string(argv[1]) +
                                        "\n" + kUsage);
    return 2;
  }
  // Stop signals are taken by one thread with sigwait; every thread started from here on
  // (gRPC's, the loops') inherits the mask.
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
  const char* cap = std::getenv("TROVEXACON_MAX_CONNECTIONS");
  FitDescriptors(*limits, cap != nullptr && *cap != '\0');
  limits->operation_copies = &service::OperationCopies;
  const auto grace = limits->stop_grace;
  // Metrics are gathered only when the admin listener can show them: without it, port
  // 8000 runs exactly the layers it always had.
  std::unique_ptr<service::ServiceMetrics> metrics;
  std::unique_ptr<service::NodeReadiness> readiness;
  service::RouterSinks sinks;
  sinks.colors = service::AccessLogColorsWanted();
  sinks.access_log = service::BatchedStdoutSink();
  if (settings->admin) {
    metrics = std::make_unique<service::ServiceMetrics>(service::RoutePaths());
    common::InstallCounterListener(metrics.get());
    sinks.metrics = metrics->Layer();
    readiness = std::make_unique<service::NodeReadiness>(*settings);
  }
  const std::optional<service::AdminAddress> admin = settings->admin;
  // Passes over large request values run on the crypto pool, off the loops.
  service::SetOffLoopRunner([](std::function<void()> task) {
    crypto::hdwallet::SharedDerivePool().Post(std::move(task));
  });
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
    // Probes and scrapes are few: one loop serves them.
    service::Limits admin_limits;
    admin_limits.loops = 1;
    auto admin_server =
        service::HttpServer::Listen(admin->host, admin->port, admin_router, admin_limits);
    if (!admin_server) {
      common::LogLine(admin_server.error().text());
      return 1;
    }
    metrics->SetOpenConnections([s = *server] { return s->open_connections(); });
    metrics->SetDerivationRuns([] {
      const auto stats = crypto::hdwallet::SharedDerivePool().stats();
      service::ServiceMetrics::DerivationRuns runs{};
      runs[1] = stats.scalar;
      for (size_t size = 2; size < runs.size(); ++size) runs[size] = stats.batch_sizes[size];
      return runs;
    });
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
    service::FlushBatchedLines();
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
  // Loop and gRPC threads may still be winding down: leave without running static
  // destructors under them, after writing the access-log lines the loops still hold.
  service::FlushBatchedLines();
  std::fflush(nullptr);
  std::_Exit(0);
}
