/*
 * Matches method and path exactly, scanning the routes in the order added, and runs the layers
 * with the route's handler at the end of one chain. Without a match it tries the path minus its
 * trailing slash and redirects; failing that, the layers run alone with status 404. A reply that
 * the chain did not send is sent here.
 */
#include "service/http/router.h"

namespace service {
namespace {

// A Location value must stay ASCII; bytes above 0x7f are percent-escaped.
std::string EscapeNonAscii(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Control bytes are escaped too, so a line feed becomes %0A and cannot end the header line.
    if (c >= 0x80 || c < 0x20 || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

void Router::Use(Handler layer) { layers_.push_back(std::move(layer)); }

void Router::Post(std::string path, Handler handler) {
  routes_.push_back({"POST", std::move(path), std::move(handler)});
}

void Router::Get(std::string path, Handler handler) {
  routes_.push_back({"GET", std::move(path), std::move(handler)});
}

bool Router::HasRoutes(const std::string& method) const {
  for (const auto& route : routes_) {
    if (route.method == method) return true;
  }
  return false;
}

boost::asio::awaitable<void> Router::Run(Request& request, Reply& reply,
                                         const Handler* handler) const {
  // Holds pointers into layers_, so the router must not change while a request is suspended here.
  std::vector<const Handler*> chain;
  chain.reserve(layers_.size() + 1);
  for (const auto& layer : layers_) chain.push_back(&layer);
  if (handler != nullptr) chain.push_back(handler);
  Context context(request, reply, chain);
  co_await context.Next();
}

boost::asio::awaitable<void> Router::Serve(Request& request, Reply& reply) const {
  if (HasRoutes(request.method)) {
    for (const auto& route : routes_) {
      if (route.method == request.method && route.path == request.path) {
        co_await Run(request, reply, &route.handler);
        if (!reply.sent()) {
          co_await reply.Send({});
        }
        co_return;
      }
    }
    // The exact scan comes first, so a route added as "/items/" wins over a redirect to "/items".
    if (request.path != "/" && request.path.size() > 1 && request.path.back() == '/') {
      std::string_view bare(request.path.data(), request.path.size() - 1);
      for (const auto& route : routes_) {
        if (route.method == request.method && route.path == bare) {
          // Redirected requests never reach the layers: no log line, no CORS headers.
          std::string location(bare);
          if (!request.raw_query.empty()) {
            location += '?';
            location += request.raw_query;
          }
          // 307 has the client repeat the same method and body, so a POST stays a POST.
          reply.SetStatus(307);
          reply.SetHeader("Location", EscapeNonAscii(location));
          co_await reply.Send({});
          co_return;
        }
      }
    }
  }
  // Set before the layers run, so one that sets another status without replying gets an empty body
  // instead of the 404 text.
  reply.SetStatus(404);
  co_await Run(request, reply, nullptr);
  if (reply.sent()) co_return;
  if (reply.status() == 404) {
    reply.SetHeader("Content-Type", "text/plain");
    co_await reply.Send("404 page not found");
  } else {
    co_await reply.Send({});
  }
}

}  // namespace service
