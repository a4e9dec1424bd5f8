// The three layers that wrap every routed request, outermost first: access log,
// recovery, CORS. Each is a Handler (a coroutine) built once at start; they keep no state
// between requests, so they are safe to run on many loops at once.
#pragma once

#include <functional>
#include <string_view>

#include "service/http/http_context.h"

namespace service {

// Receives one complete log entry per call; must write it with one write(2), so that
// whole lines of all loops come out in the order written.
using LogSink = std::function<void(std::string_view)>;

LogSink StdoutSink();
LogSink StderrSink();

// Writes one access-log line after the inner layers return.
Handler AccessLog(LogSink sink, bool colors);
// Turns a failure that escapes the inner layers into a 500 reply (or, when the peer
// has gone, into an error recorded for the access log) and reports it on `sink`.
Handler Recovery(LogSink sink);
// Sets the CORS headers when Origin is present and answers every OPTIONS with 204.
Handler Cors();

// True when a write failure's text says the peer has gone.
bool IsPeerGone(std::string_view error_text);

}  // namespace service
