// The admin listener's router: GET /healthz (the process is up), GET /readyz (the node, and
// the endorser under compliance checks, take connections) and GET /metrics (Prometheus text
// format). It has no layers: its requests stay out of the access log and out of port 8000's
// metrics. Built once at start; the router and the functions it holds serve many loops. The
// readiness probe, which waits for the node, runs on a thread of the router's own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/http/router.h"

namespace service {

struct AdminSources {
  // Empty when ready, else the short reason /readyz answers 503 with.
  std::function<std::optional<std::string>()> not_ready;
  // The metrics in the Prometheus text exposition format.
  std::function<std::string()> metrics;
};

std::shared_ptr<const Router> BuildAdminRouter(AdminSources sources);

}  // namespace service
