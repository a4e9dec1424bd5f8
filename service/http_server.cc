#include "service/http_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

#include "service/url_codec.h"

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Small stacks keep hundreds of idle keep-alive connections cheap; the deepest work on
// a connection thread (a gRPC call with its HTTP/2 framing, key derivation) stays
// well inside this.
constexpr size_t kThreadStack = 512 << 10;
constexpr size_t kHeaderLimit = 64 << 10;
constexpr size_t kBodyChunk = 16 << 10;
// What the read buffer of a connection may hold: a header block up to its limit plus one
// read. Chunk-size lines and trailers have no limit of their own in the parser, so this
// bound is what ends a request whose framing never ends.
constexpr size_t kReadBufferLimit = kHeaderLimit + (192 << 10);
// What is read and dropped after the reply when a connection is closed, so that the
// peer sees our reply rather than a reset.
constexpr size_t kLingerDrain = 256 << 10;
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

using Parser = http::request_parser<http::buffer_body>;

class SocketBody : public BodySource {
 public:
  SocketBody(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, bool expect_continue)
      : socket_(socket), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

  size_t Read(char* out, size_t n) override {
    started_ = true;
    if (failed_ || parser_.is_done() || n == 0) return 0;
    if (expect_continue_ && !continue_sent_) {
      // The client holds the body back until it is asked for it.
      continue_sent_ = true;
      boost::system::error_code ec;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(socket_, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) {
        failed_ = true;
        return 0;
      }
    }
    parser_.get().body().data = out;
    parser_.get().body().size = n;
    beast::error_code ec;
    http::read(socket_, buffer_, parser_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      failed_ = true;
      return 0;
    }
    return n - parser_.get().body().size;
  }

  // Reads the rest of the body and drops it; false when the connection failed.
  bool Drain() {
    char chunk[kBodyChunk];
    while (Read(chunk, sizeof chunk) > 0) {
    }
    return !failed_;
  }

  bool done() const { return parser_.is_done(); }
  bool failed() const override { return failed_; }
  // The client still waits to be asked for a body nobody read: the connection cannot
  // be reused after the reply.
  bool UnaskedBody() const { return expect_continue_ && !started_ && !parser_.is_done(); }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  bool started_ = false;
  bool continue_sent_ = false;
  bool failed_ = false;
};

class SocketOutput : public ReplyOutput {
 public:
  SocketOutput(tcp::socket& socket, const Request& request, bool keep_alive, SocketBody& body)
      : socket_(socket), request_(request), keep_alive_(keep_alive), body_(body) {}

  std::optional<Failure> Write(std::string_view bytes) override {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    if (!ec) return std::nullopt;
    failed_ = true;
    return Failure{ec, "write tcp " + request_.local_addr + "->" + request_.remote_addr +
                           ": write: " + Reason(ec)};
  }

  std::string_view ConnectionHeader() override {
    if (!keep_alive_ || body_.UnaskedBody()) close_ = true;
    if (close_) return "close";
    return request_.version == 10 ? "keep-alive" : "";
  }

  bool close() const { return close_; }
  bool failed() const { return failed_; }

 private:
  tcp::socket& socket_;
  const Request& request_;
  bool keep_alive_;
  SocketBody& body_;
  bool close_ = false;
  bool failed_ = false;
};

// A reply for requests that never reach the router; the connection ends after it.
void SendTransportError(tcp::socket& socket, int status, std::string_view reason) {
  std::string text = std::to_string(status) + " " + std::string(reason);
  std::string bytes = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(text.size()) + "\r\n\r\n" + text;
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(bytes), ec);
}

// Half-closes, then reads what the peer still sends for a moment so that the kernel does
// not answer it with a reset that could destroy our reply in flight. The moment is one
// deadline for all reads, measured with poll: asio's blocking reads go back to waiting
// without limit after a receive time-out, so a peer that neither sends nor closes would
// otherwise hold the connection (and its thread) for good.
void CloseGracefully(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  const int fd = socket.native_handle();
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  char chunk[kBodyChunk];
  size_t total = 0;
  while (total < kLingerDrain) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  socket.close(ec);
}

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct HttpServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::shared_ptr<const Router> router;
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> open_connections{0};
  bool v6 = false;
  uint16_t port = 0;
};

namespace {

void ServeConnection(HttpServer::State& state, tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint local = socket.local_endpoint(ec);
  std::string local_addr = ec ? std::string() : HostPort(local);
  tcp::endpoint remote = socket.remote_endpoint(ec);
  std::string remote_addr = ec ? std::string() : HostPort(remote);
  std::string client_ip = ec ? std::string() : Unmapped(remote.address()).to_string();

  beast::flat_buffer buffer(kReadBufferLimit);
  while (true) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    beast::error_code rec;
    http::read_header(socket, buffer, parser, rec);
    if (rec) {
      if (rec == http::error::header_limit) {
        SendTransportError(socket, 431, "Request Header Fields Too Large");
        CloseGracefully(socket);
      } else if (IsParseError(rec)) {
        SendTransportError(socket, 400, "Bad Request");
        CloseGracefully(socket);
      }
      return;
    }
    auto& msg = parser.get();
    if (msg.version() != 10 && msg.version() != 11) {
      SendTransportError(socket, 505, "HTTP Version Not Supported");
      CloseGracefully(socket);
      return;
    }

    Request request;
    request.method = std::string(msg.method_string());
    request.target = std::string(msg.target());
    request.version = msg.version();
    request.client_ip = client_ip;
    request.local_addr = local_addr;
    request.remote_addr = remote_addr;
    if (!SplitTarget(request.target, request.path, request.raw_query)) {
      SendTransportError(socket, 400, "Bad Request");
      CloseGracefully(socket);
      return;
    }
    request.headers.reserve(16);
    bool expect_continue = false;
    for (const auto& field : msg) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      if (field.name() == http::field::expect && msg.version() == 11 &&
          EqualsIgnoreCase(field.value(), "100-continue")) {
        expect_continue = true;
      }
    }
    bool keep_alive = msg.keep_alive();

    SocketBody body(socket, buffer, parser, expect_continue);
    request.body = &body;
    SocketOutput output(socket, request, keep_alive, body);
    Reply reply(output, request.method == "HEAD");
    state.router->Serve(request, reply);

    if (output.failed()) return;
    if (output.close()) {
      CloseGracefully(socket);
      return;
    }
    if (!body.Drain()) return;
  }
}

struct ConnectionStart {
  std::shared_ptr<HttpServer::State> state;
  tcp::socket socket;
};

void* ConnectionMain(void* arg) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  struct OpenCount {
    std::atomic<int64_t>& n;
    explicit OpenCount(std::atomic<int64_t>& count) : n(count) { n.fetch_add(1); }
    ~OpenCount() { n.fetch_sub(1); }
  } open(start->state->open_connections);
  try {
    ServeConnection(*start->state, start->socket);
  } catch (...) {
    // Nothing may end the process from a connection thread; the connection is dropped.
  }
  return nullptr;
}

}  // namespace

common::Result<std::shared_ptr<HttpServer>> HttpServer::Listen(
    uint16_t port, std::shared_ptr<const Router> router) {
  auto state = std::make_shared<State>();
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
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return common::Fail(where + ": setsockopt: " + Reason(ec));
  tcp::endpoint endpoint(state->v6 ? asio::ip::address(asio::ip::address_v6::any())
                                   : asio::ip::address(asio::ip::address_v4::any()),
                         port);
  acceptor.bind(endpoint, ec);
  if (ec) return common::Fail(where + ": bind: " + Reason(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Fail(where + ": listen: " + Reason(ec));
  state->port = acceptor.local_endpoint(ec).port();
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(state)));
}

common::Result<std::shared_ptr<HttpServer>> HttpServer::Listen(
    const std::string& host, uint16_t port, std::shared_ptr<const Router> router) {
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return common::Fail("listen tcp " + host + ": not an IP address");
  auto state = std::make_shared<State>();
  state->router = std::move(router);
  state->v6 = address.is_v6();
  const tcp::endpoint endpoint(address, port);
  std::string where = "listen tcp " + HostPort(endpoint);
  auto& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return common::Fail(where + ": socket: " + Reason(ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return common::Fail(where + ": setsockopt: " + Reason(ec));
  acceptor.bind(endpoint, ec);
  if (ec) return common::Fail(where + ": bind: " + Reason(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Fail(where + ": listen: " + Reason(ec));
  state->port = acceptor.local_endpoint(ec).port();
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer() { Shutdown(); }

uint16_t HttpServer::port() const { return state_->port; }

int64_t HttpServer::open_connections() const { return state_->open_connections.load(); }

common::Status HttpServer::Serve() {
  auto backoff = std::chrono::milliseconds(0);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  // Detached threads are reaped by the system as soon as they end.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};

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
    auto* start = new ConnectionStart{state_, std::move(socket)};
    pthread_t thread;
    if (pthread_create(&thread, &attr, &ConnectionMain, start) != 0) {
      delete start;  // closes the connection; the client may retry
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

void HttpServer::Shutdown() {
  if (state_->stopping.exchange(true)) return;
  // Wakes a blocked accept; the descriptor itself is closed with the state.
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
}

}  // namespace service
