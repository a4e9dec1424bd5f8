// One connection, served by one coroutine on its loop from accept to close: it waits for a
// request head within the idle and head bounds, judges the head, builds the request and
// serves it through the router (the route reads the body when it asks for the form), then
// keeps the connection for the next request, drops a short unread rest of the body, or
// ends the connection, in stages when the client may still be sending (linger.h). The
// connection is registered (connection_registry.h) from its admission until it ends, as
// waiting between requests and busy while serving one.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "service/http/body_budget.h"
#include "service/http/connection_registry.h"
#include "service/http/limits.h"
#include "service/http/linger.h"
#include "service/http/router.h"

namespace service {

// What every session of a server shares; it outlives them all.
struct SessionShared {
  std::shared_ptr<const Router> router;
  Limits limits;
  BodyBudget budget;
  ConnectionRegistry registry;
  LingerSlots linger;
  LingerBudget linger_budget{kLingerPoolBytes};
  // Set once the server stops: a connection that waits for a request ends.
  std::atomic<bool> stopping{false};

  explicit SessionShared(Limits l);
};

// Serves the connection on `socket`, admitted under `registration` at `accepted`, to its end.
boost::asio::awaitable<void> RunSession(SessionShared& shared, boost::asio::ip::tcp::socket socket,
                                        ConnectionRegistry::Registration registration,
                                        std::chrono::steady_clock::time_point accepted);

}  // namespace service
