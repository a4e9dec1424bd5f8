/*
 * Sends short error replies and closes connections so that the client has a chance to read them.
 * SendTransportError writes the reply; Linger then shuts down the sending side and drops incoming
 * bytes until the peer ends, an error comes or a limit is reached. RefuseBusy runs both in a
 * detached coroutine, while RefuseBusyAtOnce does without one and makes a single attempt to send.
 */
#include "service/http/linger.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

namespace service {

namespace asio = boost::asio;

// The body repeats the status line's text, and Content-Length is taken from it: "503 Service
// Unavailable" gives 23.
std::string TransportErrorReply(int status, std::string_view reason) {
  std::string text = std::to_string(status) + " " + std::string(reason);
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
         "Content-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

asio::awaitable<void> SendTransportError(TimedSocket& socket, int status,
                                         std::string_view reason) {
  boost::system::error_code ec;
  co_await socket.WriteAll(TransportErrorReply(status, reason), {}, ec);
}

asio::awaitable<void> Linger(TimedSocket& socket, LingerSlots& slots, LingerBudget& budget) {
  boost::system::error_code ec;
  socket.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // A slot is taken only if the shutdown succeeded, so this early exit has none to give back.
  if (ec || !slots.TryTake()) {
    socket.socket().close(ec);
    co_return;
  }
  // Slot and Granted give back what was taken on any exit, including when the suspended coroutine
  // is destroyed.
  struct Slot {
    LingerSlots& slots;
    ~Slot() { slots.Give(); }
  } slot{slots};
  struct Granted {
    LingerBudget& budget;
    size_t bytes = 0;  // taken from the pool, beyond the connection's own
    ~Granted() { budget.Give(bytes); }
  } granted{budget};
  socket.Arm(TimedSocket::Clock::now() + kLingerTime, kLingerQuiet);
  // Made when the connection first goes past its own share.
  std::optional<asio::steady_timer> pace;
  // What the client still sends may hold a secret: it is dropped in the kernel, never copied
  // into the process. Each call drops what has arrived, up to a piece and the room in the
  // grants held.
  for (size_t total = 0; total < kLingerBytes;) {
    // Cannot wrap below zero: a piece is never larger than the room, so total stays within the own
    // share plus the grants.
    size_t room = kLingerOwnBytes + granted.bytes - total;
    if (room == 0) {
      if (!pace) pace.emplace(co_await asio::this_coro::executor);
      pace->expires_after(kLingerGrantPause);
      co_await pace->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The pause comes before each grant, which slows a client that keeps sending. When the pool
      // has none to give, the linger ends.
      if (!budget.TryTake(kLingerGrant)) break;
      granted.bytes += kLingerGrant;
      room = kLingerGrant;
    }
    const size_t piece = std::min(kLingerPiece, std::min(room, kLingerBytes - total));
    const size_t n = co_await socket.DiscardSome(piece, ec);
    if (ec || n == 0) break;
    total += n;
  }
  socket.socket().close(ec);
}

// Needs no coroutine and never waits for the peer: MSG_DONTWAIT drops whatever the socket buffer
// cannot take, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
void RefuseBusyAtOnce(asio::ip::tcp::socket& socket) {
  const std::string reply = TransportErrorReply(503, "Service Unavailable");
  (void)::send(socket.native_handle(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

void RefuseBusy(asio::ip::tcp::socket socket, LingerSlots& slots, LingerBudget& budget,
                std::chrono::milliseconds write_bound) {
  // Read before the socket is moved from.
  auto executor = socket.get_executor();
  auto timed = std::make_shared<TimedSocket>(std::move(socket));
  // The lambda's shared_ptr keeps the socket alive until the coroutine ends. The slots and budget
  // are held by reference, so they must outlive it.
  asio::co_spawn(
      executor,
      [timed, &slots, &budget, write_bound]() -> asio::awaitable<void> {
        timed->Arm(TimedSocket::Clock::time_point::max(), write_bound);
        co_await SendTransportError(*timed, 503, "Service Unavailable");
        co_await Linger(*timed, slots, budget);
      },
      asio::detached);
}

}  // namespace service
