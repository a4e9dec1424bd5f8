#include "service/http/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "service/http/endpoint_text.h"
#include "service/http/io_pool.h"
#include "service/http/linger.h"
#include "service/http/session.h"

namespace service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct HttpServer::State {
  explicit State(Limits l) : shared(std::move(l)), pool(shared.limits.loops) {}
  SessionShared shared;
  asio::io_context accept_io{1};
  tcp::acceptor acceptor{accept_io};
  bool v6 = false;
  uint16_t port = 0;
  // Last, so that it goes first: the sessions it still holds end before what they use.
  IoPool pool;
};

namespace {

bool IsTransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM || ec.value() == ENOSPC;
}

// A connection admitted under the cap, to be started on its socket's loop. One that is
// dropped before its session takes it leaves the registry.
// The socket is declared first, so that the registration is destroyed (unregistered) before
// the socket closes.
struct Admitted {
  Admitted(ConnectionRegistry& r, tcp::socket s, std::unique_ptr<ConnectionRegistry::Entry> e)
      : socket(std::move(s)), registration(r, std::move(e)), accepted(Clock::now()) {}
  tcp::socket socket;
  ConnectionRegistry::Registration registration;
  Clock::time_point accepted;
};

// The connections of one batch of accepts, by loop.
using Batches = std::vector<std::pair<asio::io_context*, std::vector<Admitted>>>;

// Refuses a connection that was admitted but cannot be taken onto its loop.
void RefuseStart(const Limits& limits, Admitted& a) {
  a.registration.Release();
  ReportRefusal(limits, Refusal::kSessionStart);
  if (a.socket.is_open()) RefuseBusyAtOnce(a.socket);
}

// Admits one accepted connection into `batches`, or answers it: 503 past the cap, or when the
// system refuses to take it onto its loop.
void Admit(HttpServer::State& state, tcp::socket socket, asio::io_context& loop, Batches& batches) {
  SessionShared& shared = state.shared;
  const Limits& limits = shared.limits;
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto entry = std::make_unique<ConnectionRegistry::Entry>(socket.native_handle());
  bool evicted = false;
  if (!shared.registry.Admit(entry.get(), limits.max_connections, limits.evict_after,
                             &evicted)) {
    ReportRefusal(limits, Refusal::kConnectionCap);
    RefuseBusy(std::move(socket), shared.linger, shared.linger_budget, limits.body_timeout);
    return;
  }
  Admitted admitted(shared.registry, std::move(socket), std::move(entry));
  if (limits.start_session && limits.start_session(admitted.socket.native_handle()) != 0) {
    RefuseStart(limits, admitted);
    return;
  }
  try {
    auto at = std::find_if(batches.begin(), batches.end(),
                           [&](const auto& b) { return b.first == &loop; });
    if (at == batches.end()) {
      batches.emplace_back(&loop, std::vector<Admitted>());
      at = std::prev(batches.end());
    }
    at->second.push_back(std::move(admitted));
  } catch (const std::exception&) {
    RefuseStart(limits, admitted);
  }
}

// Starts the sessions of a batch with one hand-off to each loop rather than one per
// connection: a loop that waits in its poller is woken once.
void StartSessions(HttpServer::State& state, Batches& batches) {
  const Limits& limits = state.shared.limits;
  for (auto& [loop, admitted] : batches) {
    if (admitted.empty()) continue;
    try {
      auto held = std::make_shared<std::vector<Admitted>>(std::move(admitted));
      try {
        asio::post(*loop, [&state, held] {
          for (auto& a : *held) {
            try {
              asio::co_spawn(a.socket.get_executor(),
                             RunSession(state.shared, std::move(a.socket), std::move(a.registration),
                                        a.accepted),
                             asio::detached);
            } catch (const std::exception&) {
              RefuseStart(state.shared.limits, a);
            }
          }
        });
      } catch (const std::exception&) {
        for (auto& a : *held) RefuseStart(limits, a);
      }
    } catch (const std::exception&) {
      for (auto& a : admitted) RefuseStart(limits, a);
    }
    admitted.clear();
  }
}

// How many connections one wake-up of the accepting thread takes at most before it starts
// them and looks at its other work (a stop, a pause after an error).
constexpr size_t kAcceptBatch = 64;

asio::awaitable<common::Status> AcceptLoop(HttpServer::State& state) {
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer pause(state.accept_io);
  boost::system::error_code ec;
  // Connections are taken while there are any, without a wait between them.
  state.acceptor.non_blocking(true, ec);
  Batches batches;
  while (true) {
    co_await state.acceptor.async_wait(tcp::acceptor::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec));
    for (size_t taken = 0; !ec && taken < kAcceptBatch; ++taken) {
      if (state.shared.stopping.load()) break;
      asio::io_context& loop = state.pool.Peek();
      tcp::socket socket = state.acceptor.accept(loop, ec);
      if (ec) break;
      state.pool.Advance();
      backoff = std::chrono::milliseconds(0);
      Admit(state, std::move(socket), loop, batches);
    }
    StartSessions(state, batches);
    if (state.shared.stopping.load()) co_return common::Status{};
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec) {
      if (IsTransientAcceptError(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      co_return common::Fail("accept tcp " + std::string(state.v6 ? "[::]" : "0.0.0.0") + ":" +
                             std::to_string(state.port) + ": accept: " + Reason(ec));
    }
  }
}

// Binds the opened `acceptor` to `endpoint` (address reuse on) and listens; `port` receives the
// port bound. Error texts start with `where`.
common::Status BindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                             const std::string& where, uint16_t& port) {
  boost::system::error_code ec;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return common::Fail(where + ": setsockopt: " + Reason(ec));
  acceptor.bind(endpoint, ec);
  if (ec) return common::Fail(where + ": bind: " + Reason(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Fail(where + ": listen: " + Reason(ec));
  port = acceptor.local_endpoint(ec).port();
  return {};
}

}  // namespace

common::Result<std::shared_ptr<HttpServer>> HttpServer::Listen(
    uint16_t port, std::shared_ptr<const Router> router, Limits limits) {
  auto state = std::make_shared<State>(std::move(limits));
  state->shared.router = std::move(router);
  std::string where = "listen tcp :" + std::to_string(port);
  auto& acceptor = state->acceptor;
  boost::system::error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  state->v6 = !ec;
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    acceptor.open(tcp::v4(), ec);
    if (ec) return common::Fail(where + ": socket: " + Reason(ec));
  }
  tcp::endpoint endpoint(state->v6 ? asio::ip::address(asio::ip::address_v6::any())
                                   : asio::ip::address(asio::ip::address_v4::any()),
                         port);
  if (auto st = BindAndListen(acceptor, endpoint, where, state->port); !st) {
    return common::Fail(st.error());
  }
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(state)));
}

common::Result<std::shared_ptr<HttpServer>> HttpServer::Listen(
    const std::string& host, uint16_t port, std::shared_ptr<const Router> router, Limits limits) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return common::Fail("listen tcp " + host + ": not an IP address");
  auto state = std::make_shared<State>(std::move(limits));
  state->shared.router = std::move(router);
  state->v6 = address.is_v6();
  const tcp::endpoint endpoint(address, port);
  std::string where = "listen tcp " + HostPort(endpoint);
  auto& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return common::Fail(where + ": socket: " + Reason(ec));
  if (auto st = BindAndListen(acceptor, endpoint, where, state->port); !st) {
    return common::Fail(st.error());
  }
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer() {
  Shutdown();
  // Operations in flight resume on their loops: the loops end only after them (or after
  // the grace).
  if (!state_->pool.OnLoop()) WaitForConnections(state_->shared.limits.stop_grace);
  state_->pool.Stop();
}

uint16_t HttpServer::port() const { return state_->port; }

int64_t HttpServer::open_connections() const {
  return static_cast<int64_t>(state_->shared.registry.size());
}

size_t HttpServer::body_memory_in_use() const { return state_->shared.budget.in_use(); }

size_t HttpServer::loops() const { return state_->pool.size(); }

common::Status HttpServer::Serve() {
  State& state = *state_;
  struct Cleanup {
    State& state;
    ~Cleanup() {
      // New connections are refused by the system from now on.
      boost::system::error_code ignored;
      state.acceptor.close(ignored);
    }
  } cleanup{state};
  if (state.shared.stopping.load()) return {};
  if (!state.pool.Start()) {
    return common::Fail("serve tcp :" + std::to_string(state.port) +
                        ": start loops: resource temporarily unavailable");
  }
  common::Status result;
  asio::co_spawn(state.accept_io, AcceptLoop(state),
                 [&result](std::exception_ptr failure, common::Status status) {
                   if (!failure) result = std::move(status);
                 });
  state.accept_io.run();
  return result;
}

void HttpServer::Shutdown() {
  State& state = *state_;
  if (state.shared.stopping.exchange(true)) return;
  // Ends the waits of connections between requests or in a request head.
  state.shared.registry.WakeWaiting();
  // Ends the accept loop; the loop's own thread closes the acceptor.
  asio::post(state.accept_io, [s = &state] {
    boost::system::error_code ignored;
    s->acceptor.cancel(ignored);
    s->acceptor.close(ignored);
  });
}

size_t HttpServer::WaitForConnections(std::chrono::milliseconds grace) {
  return state_->shared.registry.WaitEmpty(Clock::now() + grace);
}

}  // namespace service
