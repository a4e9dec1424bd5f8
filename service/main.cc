// The trovexacon program: reads its deployment settings, builds the router and
// serves HTTP on port 8000 until it is killed. Quiet: nothing is printed at start.
#ifdef TROVEXACON_HAVE_ABSL_SYNC
#include <absl/synchronization/mutex.h>
#endif

#include <csignal>
#include <memory>
#include <utility>

#include "common/log.h"
#include "service/access_log.h"
#include "service/http_server.h"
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
