// The HTTP/1.x server: one listening socket (dual-stack on "::", or IPv4 alone when the
// host has no IPv6), and loops that serve its connections (io_pool.h): the thread that
// calls Serve accepts, admits each connection through the connection registry and hands it
// to the next loop, where one coroutine serves it (session.h). No thread is tied to a
// connection, and no loop thread ever blocks. The resource bounds of Limits hold: a
// connection cap (past it the connection that has waited longest for its next request is
// closed to make room, and when none is waiting the newcomer gets 503), time-outs on
// request heads, idle connections, bodies and replies, one memory budget for request
// bodies, and a graceful stop. Request heads are bounded as a whole, and a head whose body
// length or host another HTTP implementation could read differently is answered 400
// (request_head.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "service/http/limits.h"
#include "service/http/router.h"

namespace service {

class HttpServer {
 public:
  // Opens and listens on port `port` of all interfaces (0 picks a free port). Errors
  // read like "listen tcp :8000: bind: address already in use".
  static common::Result<std::shared_ptr<HttpServer>> Listen(uint16_t port,
                                                            std::shared_ptr<const Router> router,
                                                            Limits limits = {});
  // Listens on one address only, `host` being an IPv4 or IPv6 literal ("127.0.0.1", "::1").
  // Errors read like "listen tcp 127.0.0.1:9464: bind: address already in use".
  static common::Result<std::shared_ptr<HttpServer>> Listen(const std::string& host, uint16_t port,
                                                            std::shared_ptr<const Router> router,
                                                            Limits limits = {});
  // Stops, waits for the requests in flight within the stop grace, and ends the loops.
  ~HttpServer();

  uint16_t port() const;
  // Connections open right now (waiting for a request or serving one).
  int64_t open_connections() const;
  // Starts the loops and accepts connections on the calling thread until Shutdown() (then
  // returns success) or until accepting fails for good. The loops go on serving the
  // connections they have until the server is destroyed.
  common::Status Serve();
  // Stops accepting and closes connections that wait for a request; requests in flight
  // are served to their end, and their connections close after the reply. Safe to call
  // from any thread, more than once.
  void Shutdown();
  // Waits until every connection has ended or `grace` has passed; returns how many are
  // still open.
  size_t WaitForConnections(std::chrono::milliseconds grace);
  // The request-body memory held now.
  size_t body_memory_in_use() const;
  // The loops serving connections.
  size_t loops() const;

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace service
