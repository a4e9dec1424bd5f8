#include "service/operator/admin.h"

namespace service {
namespace {

void Answer(Context& c, int status, std::string_view content_type, std::string_view body) {
  c.reply.SetStatus(status);
  c.reply.SetHeader("Content-Type", std::string(content_type));
  // Probes and scrapes must see the state of now, never a cached copy.
  c.reply.SetHeader("Cache-Control", "no-store");
  c.reply.Send(body);
}

constexpr char kText[] = "text/plain; charset=utf-8";

}  // namespace

std::shared_ptr<const Router> BuildAdminRouter(AdminSources sources) {
  auto router = std::make_shared<Router>();
  router->Get("/healthz", [](Context& c) { Answer(c, 200, kText, "ok\n"); });
  router->Get("/readyz", [not_ready = std::move(sources.not_ready)](Context& c) {
    std::optional<std::string> reason = not_ready();
    if (reason) {
      Answer(c, 503, kText, "not ready: " + *reason + "\n");
    } else {
      Answer(c, 200, kText, "ready\n");
    }
  });
  router->Get("/metrics", [metrics = std::move(sources.metrics)](Context& c) {
    Answer(c, 200, "text/plain; version=0.0.4; charset=utf-8", metrics());
  });
  return router;
}

}  // namespace service
