// How a connection ends when the service ends it: the replies written for requests that
// never reach the router (400, 408, 431, 505, and the 503 of a connection refused at the
// cap), and the staged close after a reply. A close while the client is still sending (a
// body answered without being read, a refused connection's request) would make the
// client's kernel answer with a reset that can destroy the reply before the client reads
// it. So the service half-closes (the client reads the reply and then the end), then keeps
// reading and dropping what the client still sends, for a bounded time and amount, and
// closes only then. Connections that linger are no longer open connections (they hold no
// place under the cap and a stop does not wait for them); their number is bounded by
// LingerSlots, past which a connection is closed at once.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "service/http/deadline.h"

namespace service {

// The whole staged close, the longest quiet wait inside it (a client that neither sends
// nor closes is let go soon), and what it reads at most.
inline constexpr std::chrono::milliseconds kLingerTime{10'000};
inline constexpr std::chrono::milliseconds kLingerQuiet{500};
inline constexpr size_t kLingerBytes = size_t{64} << 20;

// How many connections may linger at once. Thread-safe.
class LingerSlots {
 public:
  explicit LingerSlots(size_t cap) : cap_(cap) {}
  bool TryTake() {
    size_t n = used_.load(std::memory_order_relaxed);
    do {
      if (n >= cap_) return false;
    } while (!used_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
  }
  void Give() { used_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const size_t cap_;
  std::atomic<size_t> used_{0};
};

// "HTTP/1.1 <status> <reason>" with "Connection: close" and the status line as its body.
std::string TransportErrorReply(int status, std::string_view reason);

// Writes that reply within the bound `socket` is armed with; errors are ignored (the
// connection ends after it either way).
boost::asio::awaitable<void> SendTransportError(TimedSocket& socket, int status,
                                                std::string_view reason);

// The staged close: half-close, read and drop until the client closes or a bound is met,
// then close. With no free slot, closes at once.
boost::asio::awaitable<void> Linger(TimedSocket& socket, LingerSlots& slots);

// The same, for a connection that cannot be taken onto its loop: the reply is written
// without waiting (a fresh connection's send buffer always takes it) and the socket
// half-closed and closed at once, on the calling thread.
void RefuseBusyAtOnce(boost::asio::ip::tcp::socket& socket);

// Answers a connection the service cannot take with 503 and closes it in stages, on the
// socket's own executor; never waits.
void RefuseBusy(boost::asio::ip::tcp::socket socket, LingerSlots& slots,
                std::chrono::milliseconds write_bound);

}  // namespace service
