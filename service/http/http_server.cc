#include "service/http/http_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/counters.h"
#include "common/secret.h"
#include "service/http/body_budget.h"
#include "service/http/connection_registry.h"
#include "service/http/refuser.h"
#include "service/http/request_head.h"
#include "service/http/timed_stream.h"
#include "service/http/url_codec.h"

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The system's usual thread stack. Only the pages a thread touches are resident, so an idle
// keep-alive connection costs the same with any size. The size decides how many stacks of
// ended threads glibc keeps for reuse (up to 40 MiB of stack size, each with about 24 KiB
// still resident): with 512 KiB stacks a burst of connections left 80 of them, about 2 MiB,
// behind; with 8 MiB stacks it leaves four or five.
constexpr size_t kThreadStack = 8 << 20;
// The whole request head: request line, fields and the empty line that ends them.
constexpr size_t kHeaderLimit = 64 << 10;
constexpr size_t kBodyChunk = 16 << 10;
// What the read buffer of a connection may hold: a header block up to its limit plus one
// read. Chunk-size lines and trailers have no limit of their own in the parser, so this
// bound is what ends a request whose framing never ends.
constexpr size_t kReadBufferLimit = kHeaderLimit + (192 << 10);
// What is read and dropped after the reply when a connection is closed, so that the
// peer sees our reply rather than a reset.
constexpr size_t kLingerDrain = 256 << 10;
using Clock = std::chrono::steady_clock;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// The system's reason in the usual lower-case form ("address already in use").
std::string Reason(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// IPv4 peers on the dual-stack socket arrive as ::ffff:a.b.c.d; they are shown as IPv4.
asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string HostPort(const tcp::endpoint& e) {
  asio::ip::address a = Unmapped(e.address());
  std::string port = std::to_string(e.port());
  return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

bool IsTransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::try_again || ec.value() == ENFILE ||
         ec.value() == EPROTO || ec.value() == EPERM;
}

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

void Report(const Limits& limits, Refusal what) {
  common::CountBoundRefusal(RefusalName(what));
  if (limits.on_refusal) limits.on_refusal(what);
}

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class SocketBody : public BodySource {
 public:
  SocketBody(TimedStream& stream, ReadBuffer& buffer, RequestParser& parser,
             bool expect_continue, BodyBudget& budget, const Limits& limits)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        expect_continue_(expect_continue),
        share_(&budget),
        limits_(limits) {}

  size_t Read(char* out, size_t n) override {
    started_ = true;
    if (fault_ != BodyFault::kNone || parser_.is_done() || n == 0) return 0;
    if (read_ >= limits_.max_body) {
      Fail(BodyFault::kTooLong, Refusal::kBodyTooLong);
      return 0;
    }
    n = static_cast<size_t>(std::min<uint64_t>(n, limits_.max_body - read_));
    if (expect_continue_ && !continue_sent_) {
      // The client holds the body back until it is asked for it.
      continue_sent_ = true;
      boost::system::error_code ec;
      stream_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", ec);
      if (ec) {
        fault_ = BodyFault::kCutShort;
        return 0;
      }
    }
    parser_.get().body().data = out;
    parser_.get().body().size = n;
    beast::error_code ec;
    http::read(stream_, buffer_, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (stream_.timed_out()) {
        Fail(BodyFault::kTimedOut, Refusal::kBodyTimeout);
      } else if (IsParseError(ec)) {
        // Broken chunk sizes, endless extensions or trailers (the read buffer's bound).
        Fail(BodyFault::kMalformed, Refusal::kBadFraming);
      } else {
        fault_ = BodyFault::kCutShort;
      }
      return 0;
    }
    size_t got = n - parser_.get().body().size;
    read_ += got;
    return got;
  }

  // Reads the rest of a body that the reply left unread and drops it; false when the
  // connection cannot be reused.
  bool Drain() {
    char chunk[kBodyChunk];
    // Only what a read filled is wiped: after most requests nothing is left to read, and
    // wiping the whole chunk then cost more instructions than the rest of the front end.
    size_t filled = 0;
    for (size_t got; (got = Read(chunk, sizeof chunk)) > 0;) filled = std::max(filled, got);
    common::Wipe(chunk, filled);
    return fault_ == BodyFault::kNone;
  }

  // Whether the connection can be kept after the reply without reading more than the
  // unread-body bound: the body is complete, or announced short enough.
  bool RestFits() const {
    if (parser_.is_done()) return true;
    auto rest = parser_.content_length_remaining();
    return rest && *rest <= limits_.unread_body_limit;
  }

  BodyFault fault() const override { return fault_; }
  std::optional<uint64_t> announced_length() const override {
    auto length = parser_.content_length();
    return length ? std::optional<uint64_t>(*length) : std::nullopt;
  }
  bool Reserve(size_t bytes) override {
    if (share_.Grow(bytes)) return true;
    Fail(BodyFault::kNoMemory, Refusal::kBodyMemory);
    return false;
  }
  void Unreserve(size_t bytes) override { share_.Release(bytes); }
  size_t operation_copies() const override {
    return limits_.operation_copies ? limits_.operation_copies() : kOperationCopies;
  }

  bool done() const { return parser_.is_done(); }
  // The client still waits to be asked for a body nobody read: the connection cannot
  // be reused after the reply.
  bool UnaskedBody() const { return expect_continue_ && !started_ && !parser_.is_done(); }

 private:
  void Fail(BodyFault fault, Refusal refusal) {
    fault_ = fault;
    Report(limits_, refusal);
  }

  TimedStream& stream_;
  ReadBuffer& buffer_;
  RequestParser& parser_;
  bool expect_continue_;
  BodyShare share_;
  const Limits& limits_;
  uint64_t read_ = 0;
  bool started_ = false;
  bool continue_sent_ = false;
  BodyFault fault_ = BodyFault::kNone;
};

class SocketOutput : public ReplyOutput {
 public:
  SocketOutput(TimedStream& stream, const Request& request, bool keep_alive, SocketBody& body,
               const std::atomic<bool>& stopping, bool last, const Limits& limits)
      : stream_(stream),
        request_(request),
        keep_alive_(keep_alive),
        body_(body),
        stopping_(stopping),
        last_(last),
        limits_(limits) {}

  std::optional<Failure> Write(std::string_view bytes) override {
    boost::system::error_code ec;
    stream_.WriteAll(bytes, ec);
    if (!ec) return std::nullopt;
    failed_ = true;
    if (stream_.timed_out()) Report(limits_, Refusal::kBodyTimeout);
    return Failure{ec, "write tcp " + request_.local_addr + "->" + request_.remote_addr +
                           ": write: " + Reason(ec)};
  }

  std::string_view ConnectionHeader() override {
    if (!keep_alive_ || body_.UnaskedBody() || body_.failed() || last_ || stopping_.load()) {
      close_ = true;
    } else if (!body_.RestFits()) {
      // Reading a large unread rest only to keep the connection is not worth it.
      close_ = true;
      Report(limits_, Refusal::kUnreadBody);
    }
    if (close_) return "close";
    return request_.version == 10 ? "keep-alive" : "";
  }

  bool close() const { return close_; }
  bool failed() const { return failed_; }

 private:
  TimedStream& stream_;
  const Request& request_;
  bool keep_alive_;
  SocketBody& body_;
  const std::atomic<bool>& stopping_;
  bool last_;
  const Limits& limits_;
  bool close_ = false;
  bool failed_ = false;
};

// A reply for requests that never reach the router; the connection ends after it.
void SendTransportError(TimedStream& stream, int status, std::string_view reason) {
  std::string text = std::to_string(status) + " " + std::string(reason);
  std::string bytes = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(text.size()) + "\r\n\r\n" + text;
  boost::system::error_code ec;
  stream.WriteAll(bytes, ec);
}

// Half-closes, then reads what the peer still sends for a moment so that the kernel does
// not answer it with a reset that could destroy our reply in flight. The moment is one
// deadline for all reads, so a peer that neither sends nor closes cannot hold the
// connection (and its thread). The descriptor is closed by its owner afterwards.
void CloseGracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + kLingerTime;
  char chunk[kBodyChunk];
  size_t total = 0;
  while (total < kLingerDrain) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  common::Wipe(chunk, sizeof chunk);
}

}  // namespace

struct HttpServer::State {
  explicit State(Limits l)
      : limits(std::move(l)),
        budget(limits.body_memory, &ReturnFreedMemory),
        stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~State() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<const Router> router;
  const Limits limits;
  BodyBudget budget;
  ConnectionRegistry registry;
  Refuser refuser;
  std::atomic<bool> stopping{false};
  int stop_fd = -1;  // readable once stopping
  bool v6 = false;
  uint16_t port = 0;
};

namespace {

void ServeConnection(HttpServer::State& state, tcp::socket& socket,
                     ConnectionRegistry::Entry& entry, Clock::time_point accepted) {
  const Limits& limits = state.limits;
  boost::system::error_code ec;
  tcp::endpoint local = socket.local_endpoint(ec);
  std::string local_addr = ec ? std::string() : HostPort(local);
  tcp::endpoint remote = socket.remote_endpoint(ec);
  std::string remote_addr = ec ? std::string() : HostPort(remote);
  std::string client_ip = ec ? std::string() : Unmapped(remote.address()).to_string();

  const int fd = socket.native_handle();
  TimedStream stream(fd, state.stop_fd);
  ReadBuffer buffer(kReadBufferLimit);
  auto head_deadline = accepted + limits.head_timeout;
  for (bool first = true;; first = false) {
    if (!first) {
      entry.EnterWaiting();
      if (buffer.size() == 0) {
        // Between requests: the next one must start within the idle bound.
        stream.Arm(Clock::now() + limits.idle_timeout, Clock::duration::max(), true);
        auto wait = stream.WaitReady(false);
        if (wait == TimedStream::Wait::kTimedOut) Report(limits, Refusal::kIdleTimeout);
        if (wait != TimedStream::Wait::kReady) return;
      }
      head_deadline = Clock::now() + limits.head_timeout;
    }
    // The head must arrive whole by its deadline; a stop or an eviction ends the wait.
    stream.Arm(head_deadline, Clock::duration::max(), true);
    RequestParser parser;
    parser.body_limit(boost::none);
    HeadShape shape;
    beast::error_code rec;
    ReadRequestHead(stream, buffer, parser, kHeaderLimit, shape, rec);
    if (rec) {
      if (stream.stopped()) return;
      if (stream.timed_out() || entry.evicted()) {
        Report(limits, stream.timed_out() ? Refusal::kHeadTimeout : Refusal::kEvicted);
        // A client that began a request hears why it ends; a new connection closed for room
        // before its first request hears that the server is busy; an idle one is just closed.
        if (parser.got_some() || buffer.size() > 0) {
          SendTransportError(stream, 408, "Request Timeout");
          CloseGracefully(fd);
        } else if (first && entry.evicted()) {
          SendTransportError(stream, 503, "Service Unavailable");
          CloseGracefully(fd);
        }
      } else if (rec == http::error::header_limit) {
        SendTransportError(stream, 431, "Request Header Fields Too Large");
        CloseGracefully(fd);
      } else if (IsParseError(rec)) {
        SendTransportError(stream, 400, "Bad Request");
        CloseGracefully(fd);
      }
      return;
    }
    if (!HeadCanBeServed(parser, shape)) {
      SendTransportError(stream, 400, "Bad Request");
      CloseGracefully(fd);
      return;
    }
    const bool last = !entry.EnterBusy();
    // From here on the request is in flight: a stop lets it finish, and only a peer that
    // stops sending or reading for the body bound ends it.
    stream.Arm(Clock::time_point::max(), limits.body_timeout, false);
    auto& msg = parser.get();
    if (msg.version() != 10 && msg.version() != 11) {
      SendTransportError(stream, 505, "HTTP Version Not Supported");
      CloseGracefully(fd);
      return;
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
    SocketBody body(stream, buffer, parser, expect_continue, state.budget, limits);
    Request request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    request.version = msg.version();
    request.client_ip = client_ip;
    request.local_addr = local_addr;
    request.remote_addr = remote_addr;
    if (!SplitTarget(request.target, request.path, request.raw_query)) {
      SendTransportError(stream, 400, "Bad Request");
      CloseGracefully(fd);
      return;
    }
    request.headers.reserve(16);
    for (const auto& field : msg) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    bool keep_alive = msg.keep_alive() && !FramingEndsConnection(parser);

    request.body = &body;
    SocketOutput output(stream, request, keep_alive, body, state.stopping, last, limits);
    Reply reply(output, request.method == "HEAD");
    state.router->Serve(request, reply);

    if (output.failed()) return;
    if (output.close()) {
      CloseGracefully(fd);
      return;
    }
    if (!body.Drain()) return;
    // Nothing of the next request has arrived: give the buffer back (it is wiped), so
    // that an idle connection holds no copy of the last body.
    if (buffer.size() == 0) buffer.shrink_to_fit();
  }
}

struct ConnectionStart {
  ConnectionStart(std::shared_ptr<HttpServer::State> s, tcp::socket sock)
      : state(std::move(s)), socket(std::move(sock)), entry(socket.native_handle()) {}
  std::shared_ptr<HttpServer::State> state;
  tcp::socket socket;
  ConnectionRegistry::Entry entry;
  Clock::time_point accepted = Clock::now();
};

void* ConnectionMain(void* arg) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  try {
    ServeConnection(*start->state, start->socket, start->entry, start->accepted);
  } catch (...) {
    // Nothing may end the process from a connection thread; the connection is dropped.
  }
  // Unregistered before the socket closes, so that an eviction never reaches a reused
  // descriptor.
  start->state->registry.Remove(&start->entry);
  return nullptr;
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
  state->router = std::move(router);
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
  state->router = std::move(router);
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

HttpServer::~HttpServer() { Shutdown(); }

uint16_t HttpServer::port() const { return state_->port; }

int64_t HttpServer::open_connections() const {
  return static_cast<int64_t>(state_->registry.size());
}

size_t HttpServer::body_memory_in_use() const { return state_->budget.in_use(); }

common::Status HttpServer::Serve() {
  auto backoff = std::chrono::milliseconds(0);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  // Detached threads are reaped by the system as soon as they end.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  struct Cleanup {
    pthread_attr_t* a;
    State* state;
    ~Cleanup() {
      pthread_attr_destroy(a);
      state->refuser.Stop();
      // New connections are refused by the system from now on.
      boost::system::error_code ignored;
      state->acceptor.close(ignored);
    }
  } cleanup{&attr, state_.get()};
  state_->refuser.Start();
  const Limits& limits = state_->limits;

  while (true) {
    tcp::socket socket(state_->io);
    boost::system::error_code ec;
    state_->acceptor.accept(socket, ec);
    if (state_->stopping.load()) return {};
    if (ec) {
      if (IsTransientAcceptError(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return common::Fail("accept tcp " + std::string(state_->v6 ? "[::]" : "0.0.0.0") + ":" +
                          std::to_string(state_->port) + ": accept: " + Reason(ec));
    }
    backoff = std::chrono::milliseconds(0);
    socket.set_option(tcp::no_delay(true), ec);
    auto start = std::make_unique<ConnectionStart>(state_, std::move(socket));
    bool evicted = false;
    if (!state_->registry.Admit(&start->entry, limits.max_connections, limits.evict_after,
                                &evicted)) {
      Report(limits, Refusal::kConnectionCap);
      state_->refuser.Refuse(start->socket.release());
      continue;
    }
    pthread_t thread;
    const int started =
        limits.start_thread ? limits.start_thread(&thread, &attr, &ConnectionMain, start.get())
                            : pthread_create(&thread, &attr, &ConnectionMain, start.get());
    if (started != 0) {
      state_->registry.Remove(&start->entry);
      Report(limits, Refusal::kThreadStart);
      state_->refuser.Refuse(start->socket.release());
      continue;
    }
    start.release();  // the thread owns it now
  }
}

void HttpServer::Shutdown() {
  if (state_->stopping.exchange(true)) return;
  // Ends the waits of connections between requests or in a request head.
  uint64_t one = 1;
  if (state_->stop_fd >= 0) (void)!::write(state_->stop_fd, &one, sizeof one);
  // Wakes a blocked accept; the descriptor itself is closed with the state.
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
}

size_t HttpServer::WaitForConnections(std::chrono::milliseconds grace) {
  return state_->registry.WaitEmpty(Clock::now() + grace);
}

}  // namespace service
