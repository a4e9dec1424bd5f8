#include "service/http/session.h"

#include <boost/beast/http/error.hpp>
#include <string>

#include "common/secret.h"
#include "service/http/body_reader.h"
#include "service/http/deadline.h"
#include "service/http/endpoint_text.h"
#include "service/http/request_head.h"
#include "service/http/url_codec.h"

// g++ 12 inlines the frame allocation of Asio's awaitable (aligned_alloc inside its own
// operator new) and then takes the matching operator delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The whole request head: request line, fields and the empty line that ends them.
constexpr size_t kHeaderLimit = 64 << 10;
// What the read buffer of a connection may hold: a header block up to its limit plus one
// read. Chunk-size lines and trailers have no limit of their own in the parser, so this
// bound is what ends a request whose framing never ends.
constexpr size_t kReadBufferLimit = kHeaderLimit + (192 << 10);
// A read buffer up to this size is kept between requests.
constexpr size_t kKeptBuffer = 2 << 10;

// How a connection ends.
enum class End {
  kClose,   // at once: the peer has gone, or nothing of it is unanswered
  kLinger,  // in stages, after a reply the client may still be sending behind
};

// Splits an origin-form or absolute-form request target into the decoded path and the
// raw query; false when the target cannot be read.
bool SplitTarget(std::string_view target, std::string& path, std::string& raw_query) {
  if (target == "*") {
    path = "*";
    return true;
  }
  if (target.empty()) return false;
  if (target.front() != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    size_t start = target.find_first_of("/?", scheme + 3);
    target = start == std::string_view::npos ? std::string_view() : target.substr(start);
  }
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  auto decoded = PercentDecode(raw_path, DecodeMode::kPath);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

class SessionOutput : public ReplyOutput {
 public:
  SessionOutput(TimedSocket& socket, const Request& request, bool keep_alive, BodyReader& body,
                const std::atomic<bool>& stopping, bool last, const Limits& limits)
      : socket_(socket),
        request_(request),
        keep_alive_(keep_alive),
        body_(body),
        stopping_(stopping),
        last_(last),
        limits_(limits) {}

  asio::awaitable<std::optional<Failure>> Write(std::string_view first,
                                                std::string_view second) override {
    boost::system::error_code ec;
    co_await socket_.WriteAll(first, second, ec);
    if (!ec) co_return std::nullopt;
    failed_ = true;
    if (socket_.timed_out()) ReportRefusal(limits_, Refusal::kBodyTimeout);
    co_return Failure{ec, "write tcp " + request_.local_addr + "->" + request_.remote_addr +
                              ": write: " + Reason(ec)};
  }

  std::string_view ConnectionHeader() override {
    if (!keep_alive_ || body_.UnaskedBody() || body_.failed() || last_ || stopping_.load()) {
      close_ = true;
    } else if (!body_.RestFits()) {
      // Reading a large unread rest only to keep the connection is not worth it.
      close_ = true;
      ReportRefusal(limits_, Refusal::kUnreadBody);
    }
    if (close_) return "close";
    return request_.version == 10 ? "keep-alive" : "";
  }

  bool close() const { return close_; }
  bool failed() const { return failed_; }

 private:
  TimedSocket& socket_;
  const Request& request_;
  bool keep_alive_;
  BodyReader& body_;
  const std::atomic<bool>& stopping_;
  bool last_;
  const Limits& limits_;
  bool close_ = false;
  bool failed_ = false;
};

// A reply for requests that never reach the router; the connection ends after it, in
// stages.
asio::awaitable<End> Refuse(TimedSocket& socket, const Limits& limits, int status,
                            std::string_view reason) {
  socket.Arm(Clock::time_point::max(), limits.body_timeout);
  co_await SendTransportError(socket, status, reason);
  co_return End::kLinger;
}

asio::awaitable<End> Exchange(SessionShared& shared, TimedSocket& stream,
                              ConnectionRegistry::Entry& entry, Clock::time_point accepted) {
  const Limits& limits = shared.limits;
  boost::system::error_code ec;
  tcp::endpoint local = stream.socket().local_endpoint(ec);
  const std::string local_addr = ec ? std::string() : HostPort(local);
  tcp::endpoint remote = stream.socket().remote_endpoint(ec);
  const std::string remote_addr = ec ? std::string() : HostPort(remote);
  const std::string client_ip = ec ? std::string() : Unmapped(remote.address()).to_string();

  ReadBuffer buffer(kReadBufferLimit);
  auto head_deadline = accepted + limits.head_timeout;
  for (bool first = true;; first = false) {
    if (!first) {
      entry.EnterWaiting();
      // A stop that came while the request was served finds the connection waiting now,
      // or the connection sees the stop here (the registry's eviction wakes a wait).
      if (shared.stopping.load()) co_return End::kClose;
      if (buffer.size() == 0) {
        // Between requests: the next one must start within the idle bound. A connection that
        // kept its small buffer reads into it: the loop then tries no read of its own before
        // the socket reports bytes, and re-arms nothing. One that gave its buffer back waits
        // without one.
        stream.Arm(Clock::now() + limits.idle_timeout, Clock::duration::max());
        if (buffer.capacity() > 0) {
          const size_t got = co_await stream.ReadSome(buffer.prepare(buffer.capacity()), ec);
          buffer.commit(got);
        } else {
          co_await stream.WaitReadable(ec);
        }
        if (stream.timed_out()) {
          ReportRefusal(limits, Refusal::kIdleTimeout);
          co_return End::kClose;
        }
        if (ec || shared.stopping.load()) co_return End::kClose;
      }
      head_deadline = Clock::now() + limits.head_timeout;
    } else if (shared.stopping.load()) {
      co_return End::kClose;
    }
    // The head must arrive whole by its deadline; a stop or an eviction ends the wait.
    stream.Arm(head_deadline, Clock::duration::max());
    RequestParser parser;
    parser.body_limit(boost::none);
    HeadShape shape;
    beast::error_code rec;
    co_await ReadRequestHead(stream, buffer, parser, kHeaderLimit, shape, rec, &shared.stopping);
    if (rec) {
      if (!stream.timed_out() && shared.stopping.load()) co_return End::kClose;
      if (stream.timed_out() || entry.evicted()) {
        ReportRefusal(limits, stream.timed_out() ? Refusal::kHeadTimeout : Refusal::kEvicted);
        // A client that began a request hears why it ends; a new connection closed for room
        // before its first request hears that the server is busy; an idle one is just closed.
        if (parser.got_some() || buffer.size() > 0) {
          co_return co_await Refuse(stream, limits, 408, "Request Timeout");
        }
        if (first && entry.evicted()) {
          co_return co_await Refuse(stream, limits, 503, "Service Unavailable");
        }
      } else if (rec == http::error::header_limit) {
        co_return co_await Refuse(stream, limits, 431, "Request Header Fields Too Large");
      } else if (IsParseError(rec)) {
        co_return co_await Refuse(stream, limits, 400, "Bad Request");
      }
      co_return End::kClose;
    }
    if (!HeadCanBeServed(parser, shape)) {
      co_return co_await Refuse(stream, limits, 400, "Bad Request");
    }
    const bool last = !entry.EnterBusy();
    // From here on the request is in flight: a stop lets it finish, and only a peer that
    // stops sending or reading for the body bound ends it.
    stream.Arm(Clock::time_point::max(), limits.body_timeout);
    auto& msg = parser.get();
    if (msg.version() != 10 && msg.version() != 11) {
      co_return co_await Refuse(stream, limits, 505, "HTTP Version Not Supported");
    }

    bool expect_continue = false;
    for (const auto& field : msg) {
      if (field.name() == http::field::expect && msg.version() == 11 &&
          EqualsIgnoreCase(field.value(), "100-continue")) {
        expect_continue = true;
      }
    }
    // Declared before the request so that it ends after it: the request's form fields are
    // freed before the body's memory share goes back, and handing freed memory to the
    // system when the budget drains then finds them freed.
    BodyReader body(stream, buffer, parser, expect_continue, shared.budget, limits);
    Request request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    request.version = msg.version();
    request.client_ip = client_ip;
    request.local_addr = local_addr;
    request.remote_addr = remote_addr;
    if (!SplitTarget(request.target, request.path, request.raw_query)) {
      co_return co_await Refuse(stream, limits, 400, "Bad Request");
    }
    request.headers.reserve(16);
    for (const auto& field : msg) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    const bool keep_alive = msg.keep_alive() && !FramingEndsConnection(parser);

    request.body = &body;
    SessionOutput output(stream, request, keep_alive, body, shared.stopping, last, limits);
    Reply reply(output, request.method == "HEAD");
    co_await shared.router->Serve(request, reply);
    co_await request.ReleaseForm();

    if (output.failed()) co_return End::kClose;
    if (output.close()) co_return End::kLinger;
    const bool drained = co_await body.Drain();
    if (!drained) co_return End::kClose;
    // Nothing of the next request has arrived: an idle connection holds no copy of the last
    // body. A small buffer (a head and a short form) is wiped and kept for the next request,
    // which spares the wiped-storage arena a round trip per request; a larger one is given
    // back (wiped by its allocator).
    if (buffer.size() == 0) {
      if (buffer.capacity() <= kKeptBuffer) {
        auto room = buffer.prepare(buffer.capacity());
        common::Wipe(room.data(), room.size());
      } else {
        buffer.shrink_to_fit();
      }
    }
  }
}

}  // namespace

SessionShared::SessionShared(Limits l)
    : limits(std::move(l)),
      budget(limits.body_memory, &ReturnFreedMemory),
      linger(limits.max_connections) {}

asio::awaitable<void> RunSession(SessionShared& shared, tcp::socket socket,
                                 ConnectionRegistry::Registration registration,
                                 Clock::time_point accepted) {
  TimedSocket stream(std::move(socket));
  // Unregistered before the socket closes, so that an eviction or a stop never reaches a
  // reused descriptor; also when the loop is torn down with the coroutine suspended, or
  // before it ever ran (the registration is a parameter, destroyed with the frame).
  End end = End::kClose;
  try {
    end = co_await Exchange(shared, stream, *registration.entry(), accepted);
  } catch (...) {
    // Nothing may end the process from a connection; the connection is dropped.
  }
  registration.Release();
  if (end == End::kLinger) {
    co_await Linger(stream, shared.linger, shared.linger_budget);
  } else {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  }
}

}  // namespace service
