// The request router: exact POST (or GET) routes wrapped in a fixed list of layers, the
// trailing-slash redirect and the not-found path. Built once at start and then only
// read, so one Router serves all loops.
#pragma once

#include <string>
#include <vector>

#include "service/http/http_context.h"

namespace service {

class Router {
 public:
  // Layers run outermost first, in the order added; they also wrap the not-found path.
  void Use(Handler layer);
  void Post(std::string path, Handler handler);
  // The admin listener's routes; the application router has none.
  void Get(std::string path, Handler handler);

  // Routes one request and makes sure a reply has been sent when it returns.
  boost::asio::awaitable<void> Serve(Request& request, Reply& reply) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  boost::asio::awaitable<void> Run(Request& request, Reply& reply, const Handler* handler) const;
  bool HasRoutes(const std::string& method) const;

  std::vector<Handler> layers_;
  std::vector<Route> routes_;
};

}  // namespace service
