#include "service/operator/admin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace service {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> Answer(Context& c, int status, std::string_view content_type,
                             std::string_view body) {
  c.reply.SetStatus(status);
  c.reply.SetHeader("Content-Type", std::string(content_type));
  // Probes and scrapes must see the state of now, never a cached copy.
  c.reply.SetHeader("Cache-Control", "no-store");
  co_await c.reply.Send(body);
}

constexpr char kText[] = "text/plain; charset=utf-8";

}  // namespace

std::shared_ptr<const Router> BuildAdminRouter(AdminSources sources) {
  auto router = std::make_shared<Router>();
  router->Get("/healthz", [](Context& c) -> asio::awaitable<void> {
    co_await Answer(c, 200, kText, "ok\n");
  });
  // The probe waits for the node: it runs on a thread of its own, never on a loop.
  auto probes = std::make_shared<asio::thread_pool>(1);
  router->Get("/readyz", [not_ready = std::move(sources.not_ready),
                          probes](Context& c) -> asio::awaitable<void> {
    std::optional<std::string> reason = co_await asio::co_spawn(
        probes->get_executor(),
        [&not_ready]() -> asio::awaitable<std::optional<std::string>> { co_return not_ready(); },
        asio::use_awaitable);
    if (reason) {
      co_await Answer(c, 503, kText, "not ready: " + *reason + "\n");
    } else {
      co_await Answer(c, 200, kText, "ready\n");
    }
  });
  router->Get("/metrics", [metrics = std::move(sources.metrics)](Context& c) -> asio::awaitable<void> {
    co_await Answer(c, 200, "text/plain; version=0.0.4; charset=utf-8", metrics());
  });
  return router;
}

}  // namespace service
