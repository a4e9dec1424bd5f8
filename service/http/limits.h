// The front end's resource bounds: how many connections, how long a client may take to
// send a request head, to send its body or to read a reply, how much memory request
// bodies may hold together, and how long a stop waits for requests in flight. Read once
// at start from TROVEXACON_* environment variables; immutable afterwards, safe to share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "common/error.h"

namespace service {

// What a bound refused or cut off, for counting (metrics, tests).
enum class Refusal {
  kConnectionCap,   // a new connection past the cap: 503
  kSessionStart,    // a connection could not be taken onto its loop: 503
  kEvicted,         // an idle or slow-head connection closed to make room for a new one
  kHeadTimeout,     // the request head did not arrive in time: 408 or close
  kIdleTimeout,     // a keep-alive connection idle for too long: closed
  kBodyTimeout,     // the body stopped arriving, or the reply was not read: 408 or close
  kBodyMemory,      // the body memory budget could not give a request its share: 503
  kBodyTooLong,     // the body went past the largest body read at all: 413
  kUnreadBody,      // too much of a body left unread after the reply: connection closed
  kBadFraming,      // broken chunked framing: 400
};

// The refusal's name in metrics ("connections", "head_timeout", ...).
const char* RefusalName(Refusal r);

// Called on the thread that refused; must be cheap and thread-safe.
using RefusalHook = std::function<void(Refusal)>;

// Called as an accepted connection is taken onto its loop (its socket registered with the
// loop's poller, its coroutine started), with the descriptor; returns 0, or the errno that
// refuses the connection. Empty: nothing is refused here. A test puts one here that fails,
// to see the refusal that such a failure of the system causes.
using SessionStarter = std::function<int(int fd)>;

// Idle connections cost a few KiB each (a socket and a suspended coroutine; no thread, no
// buffer): the cap is set by descriptors and memory rather than threads.
inline constexpr size_t kDefaultMaxConnections = 16384;

struct Limits {
  size_t max_connections = kDefaultMaxConnections;
  std::chrono::milliseconds head_timeout{60'000};
  std::chrono::milliseconds idle_timeout{60'000};
  // The longest wait for the next piece of a body, or for the peer to take our reply.
  std::chrono::milliseconds body_timeout{30'000};
  // Request-body memory of all requests together.
  size_t body_memory = size_t{256} << 20;
  // After the reply, at most this much of an unread body is read and dropped to keep the
  // connection; more closes it.
  size_t unread_body_limit = size_t{256} << 10;
  // The largest body read at all (file parts of multipart bodies are read and dropped).
  uint64_t max_body = uint64_t{64} << 20;
  // At the cap, a connection that has waited this long for its next request (or for the
  // rest of its head) may be closed to make room for a new one.
  std::chrono::milliseconds evict_after{2'000};
  // How long a stop waits for the requests in flight.
  std::chrono::milliseconds stop_grace{30'000};
  RefusalHook on_refusal;
  SessionStarter start_session;
  // The loops (threads) that serve connections; 0: one per CPU the process may run on.
  size_t loops = 0;
  // The copies the operations make of each byte of a request's fields, charged to the body
  // memory budget with the fields (see kOperationCopies). Empty: kOperationCopies. Asked at
  // each request with fields, since the mode that decides it may be known only then.
  std::function<size_t()> operation_copies;
};

// Counts the refusal and tells `limits.on_refusal`.
void ReportRefusal(const Limits& limits, Refusal what);

// Reads the TROVEXACON_* limit settings (see "Limits" in docs/operations.md) through
// `getenv` over the defaults. Sizes are byte counts with an optional k, m or g suffix
// (powers of 1024); times are seconds, fractions allowed. Fails on a malformed or zero
// value, naming the variable.
common::Result<Limits> LoadLimits(const std::function<const char*(const char*)>& getenv =
                                      [](const char* n) { return std::getenv(n); });

}  // namespace service
