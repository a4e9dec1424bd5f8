// The HTTP/1.x server: one listening socket (dual-stack on "::", or IPv4 alone when
// the host has no IPv6), one detached thread with a small stack per connection, keep-
// alive, no time-outs. The server and the router it serves are shared with the
// connection threads, which keep both alive until they end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "service/router.h"

namespace service {

class HttpServer {
 public:
  // Opens and listens on port `port` of all interfaces (0 picks a free port). Errors
  // read like "listen tcp :8000: bind: address already in use".
  static common::Result<std::shared_ptr<HttpServer>> Listen(uint16_t port,
                                                            std::shared_ptr<const Router> router);
  // Listens on one address only, `host` being an IPv4 or IPv6 literal ("127.0.0.1", "::1").
  // Errors read like "listen tcp 127.0.0.1:9464: bind: address already in use".
  static common::Result<std::shared_ptr<HttpServer>> Listen(const std::string& host, uint16_t port,
                                                            std::shared_ptr<const Router> router);
  ~HttpServer();

  uint16_t port() const;
  // Connections being served right now.
  int64_t open_connections() const;
  // Accepts connections until Shutdown() (then returns success) or until accepting
  // fails for good.
  common::Status Serve();
  // Stops accepting; connections already open are served to their end.
  void Shutdown();

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace service
