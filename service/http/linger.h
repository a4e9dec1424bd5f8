// How a connection ends when the service ends it: the replies written for requests that
// never reach the router (400, 408, 431, 505, and the 503 of a connection refused at the
// cap), and the staged close after a reply. A close while the client is still sending (a
// body answered without being read, a refused connection's request) would make the
// client's kernel answer with a reset that can destroy the reply before the client reads
// it. So the service half-closes (the client reads the reply and then the end), then keeps
// reading and dropping what the client still sends, for a bounded time and amount, and
// closes only then. Connections that linger are no longer open connections (they hold no
// place under the cap and a stop does not wait for them); their number is bounded by
// LingerSlots, past which a connection is closed at once, and what they read together by
// LingerBudget: a lingering connection reads in grants taken from one process-wide pool and
// holds them until it closes, so under many closes at once (a flood of large bodies, each
// answered before it is read) the loops read and drop at most the pool's worth in flight;
// a connection that finds the pool empty is closed at that point, as one past its own bound.
// What a client sends after its reply is dropped in the kernel without a copy, in pieces, and
// past a connection's own share no faster than a grant per pause.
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
// What every lingering connection reads on its own (enough for the rest of a head or a
// short body, so a close in stages never waits on the pool); what all lingering connections
// together may read beyond that and not yet have closed, and the grant a connection takes
// from it at a time. The pool holds one connection's whole bound, so a lone client still
// sending a large body is read to its end.
inline constexpr size_t kLingerOwnBytes = size_t{256} << 10;
inline constexpr size_t kLingerPoolBytes = kLingerBytes;
inline constexpr size_t kLingerGrant = size_t{1} << 20;
// What one read drops at most, so that a loop goes back to its other connections between
// pieces rather than moving megabytes for one client at a time.
inline constexpr size_t kLingerPiece = size_t{64} << 10;
// Past its own share, a lingering connection takes each grant this long after it used up the
// last: it drops at most a grant per pause (50 MiB/s), so that clients that have their reply
// and still send do not keep the loops busy, while a client that writes the whole bound
// before it reads still gets its reply within 1.3 s, well inside kLingerTime.
inline constexpr std::chrono::milliseconds kLingerGrantPause{20};

// The process-wide pool of lingering bytes. Thread-safe.
class LingerBudget {
 public:
  explicit LingerBudget(size_t bytes) : left_(bytes) {}
  // Takes `n` bytes of the pool; false, taking nothing, when fewer are left.
  bool TryTake(size_t n) {
    size_t left = left_.load(std::memory_order_relaxed);
    do {
      if (left < n) return false;
    } while (!left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t n) { left_.fetch_add(n, std::memory_order_relaxed); }
  size_t left() const { return left_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> left_;
};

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
// then close. With no free slot, closes at once; when `budget` has no grant left for what
// it reads next, closes then.
boost::asio::awaitable<void> Linger(TimedSocket& socket, LingerSlots& slots,
                                    LingerBudget& budget);

// The same, for a connection that cannot be taken onto its loop: the reply is written
// without waiting (a fresh connection's send buffer always takes it) and the socket
// half-closed and closed at once, on the calling thread.
void RefuseBusyAtOnce(boost::asio::ip::tcp::socket& socket);

// Answers a connection the service cannot take with 503 and closes it in stages, on the
// socket's own executor; never waits.
void RefuseBusy(boost::asio::ip::tcp::socket socket, LingerSlots& slots, LingerBudget& budget,
                std::chrono::milliseconds write_bound);

}  // namespace service
