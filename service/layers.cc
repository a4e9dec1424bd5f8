#include "service/layers.h"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>

#include "common/internal_failure.h"
#include "common/log.h"
#include "service/access_log.h"

namespace service {
namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The frames of the recovering thread, one per line; enough to see which route failed.
std::string StackTrace() {
  void* frames[32];
  int n = ::backtrace(frames, 32);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 1; i < n; ++i) {
    out += symbols ? symbols.get()[i] : "?";
    out += '\n';
  }
  return out;
}

// The request line and headers as received, without the body; credentials are masked.
std::string DumpRequest(const Request& r) {
  std::string out = r.method + " " + r.target + (r.version == 10 ? " HTTP/1.0" : " HTTP/1.1");
  if (const std::string* host = r.FindHeader("Host")) out += "\r\nHost: " + *host;
  for (const auto& h : r.headers) {
    if (EqualsIgnoreCase(h.name, "Host")) continue;
    out += "\r\n";
    out += h.name;
    out += EqualsIgnoreCase(h.name, "Authorization") ? std::string(": *") : ": " + h.value;
  }
  out += "\r\n\r\n";
  return out;
}

// A report on standard error: two newlines, red, the logger's date and time, the text.
std::string RecoveryReport(std::string_view text) {
  std::string out = "\n\n";
  out += kRed;
  out += common::LocalDateTime();
  out += ' ';
  out += text;
  if (out.back() != '\n') out += '\n';
  return out;
}

std::string CurrentFailureText() {
  try {
    throw;
  } catch (const common::InternalFailure& f) {
    return f.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

LogSink StdoutSink() {
  return [](std::string_view s) { common::WriteAll(STDOUT_FILENO, s); };
}

LogSink StderrSink() {
  return [](std::string_view s) { common::WriteAll(STDERR_FILENO, s); };
}

bool IsPeerGone(std::string_view error_text) {
  std::string lower = Lower(error_text);
  return lower.find("broken pipe") != std::string::npos ||
         lower.find("connection reset by peer") != std::string::npos;
}

Handler AccessLog(LogSink sink, bool colors) {
  return [sink = std::move(sink), colors](Context& c) -> boost::asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    co_await c.Next();
    AccessLogEntry entry;
    entry.latency = std::chrono::steady_clock::now() - start;
    entry.end = std::chrono::system_clock::now();
    entry.status = c.reply.status();
    entry.client_ip = c.request.client_ip;
    entry.method = c.request.method;
    entry.path = c.request.path;
    entry.raw_query = c.request.raw_query;
    entry.errors = c.ErrorLines();
    sink(FormatAccessLine(entry, colors));
  };
}

Handler Recovery(LogSink sink) {
  return [sink = std::move(sink)](Context& c) -> boost::asio::awaitable<void> {
    std::string failure;
    bool write_failed = false;
    try {
      co_await c.Next();
      if (!c.reply.write_failure()) co_return;
      failure = c.reply.write_failure()->text;
      write_failed = true;
    } catch (...) {
      // The one raised failure is an internal failure; anything else that escapes is
      // caught here as a last resort so that the process keeps serving.
      failure = CurrentFailureText();
    }
    // Only a failed write to the peer can mean the peer has gone; a raised failure whose
    // text happens to hold those words is still answered with 500.
    if (write_failed && IsPeerGone(failure)) {
      c.RecordError(failure);
      c.Abort();
      std::string text = failure + "\n" + DumpRequest(c.request);
      text += kReset;
      sink(RecoveryReport(text));
      co_return;
    }
    std::string text = "[Recovery] " + AccessLogTime(std::chrono::system_clock::now()) +
                       " panic recovered:\n" + failure + "\n" + StackTrace();
    text += kReset;
    sink(RecoveryReport(text));
    c.reply.SetStatus(500);
    co_await c.reply.Send({});
    c.Abort();
  };
}

Handler Cors() {
  // The same five lines for every request with an Origin, so built once.
  static constexpr std::string_view kCorsLines =
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: POST, GET, OPTIONS, PUT, DELETE, UPDATE\r\n"
      "Access-Control-Allow-Headers: Origin, X-Requested-With, Content-Type, Accept, "
      "Authorization\r\n"
      "Access-Control-Expose-Headers: Content-Length, Access-Control-Allow-Origin, "
      "Access-Control-Allow-Headers, Cache-Control, Content-Language, Content-Type\r\n"
      "Access-Control-Allow-Credentials: true\r\n";
  return [](Context& c) -> boost::asio::awaitable<void> {
    const std::string* origin = c.request.FindHeader("Origin");
    if (origin != nullptr && !origin->empty()) c.reply.SetFixedHeaders(kCorsLines);
    if (c.request.method == "OPTIONS") {
      c.reply.SetStatus(204);
      co_await c.reply.Send({});
      c.Abort();
      co_return;
    }
    co_await c.Next();
  };
}

}  // namespace service
