// Test helpers shared by the service's socket tests: a blocking HTTP/1.x client on one
// connection, raw request builders, and a capture of log entries. Test-only; each
// object is used by one test thread (LogCapture is thread-safe).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/layers.h"

namespace service::testing {

struct HttpResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<absent>") : it->second;
  }
};

class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port, const std::string& host = "127.0.0.1") : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address(host), port});
  }
  void Send(std::string_view bytes) {
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()));
  }
  // One response; nullopt when the connection ended first.
  std::optional<HttpResponse> Read(bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    boost::beast::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    HttpResponse r;
    auto& msg = parser.get();
    r.status = msg.result_int();
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(name, std::string(f.value()));
    }
    r.body = msg.body();
    return r;
  }
  std::optional<HttpResponse> RoundTrip(std::string_view request, bool head = false) {
    Send(request);
    return Read(head);
  }
  // True when the server closed its end (nothing more to read).
  bool ServerClosed() {
    char c;
    boost::system::error_code ec;
    if (buffer_.size() > 0) return false;
    size_t n = socket_.read_some(boost::asio::buffer(&c, 1), ec);
    return ec || n == 0;
  }
  // Ends the sending side only (the peer reads end of stream); replies can still be read.
  void CloseSend() { socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send); }
  // Closes with a reset instead of an orderly shutdown.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    socket_.close();
  }
  uint16_t local_port() const { return socket_.local_endpoint().port(); }
  int native_handle() { return socket_.native_handle(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

inline std::string Request(std::string method, std::string target, std::string content_type = "",
                           std::string body = "", std::string extra_headers = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  if (!body.empty() || method == "POST")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

inline std::string Form(std::string target, std::string body, std::string extra_headers = "") {
  return Request("POST", std::move(target), "application/x-www-form-urlencoded", std::move(body),
                 std::move(extra_headers));
}

inline std::string MultipartBody(const std::vector<std::pair<std::string, std::string>>& fields,
                                 const std::string& boundary = "b0undary") {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

// Sends `request` on a fresh connection as long as the server reads, and returns what
// the server answered within five seconds ("" when it closed without an answer); nullopt
// when it neither answered nor closed, that is, it went on reading.
inline std::optional<std::string> SendWhileServerReads(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  size_t sent = 0;
  std::string answer;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::optional<std::string> result;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, n);
        continue;
      }
      result = answer;  // closed or reset
      break;
    }
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, request.data() + sent, std::min<size_t>(request.size() - sent, 65536),
                         MSG_NOSIGNAL);
      if (n < 0) {
        // The server closed while the body was still coming: the reply it sent before that
        // may still wait in our receive queue, so read on rather than give up.
        sent = request.size();
        continue;
      }
      sent += n;
    }
  }
  ::close(fd);
  return result;
}

class LogCapture {
 public:
  LogSink Sink() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu_);
      entries_.emplace_back(s);
      cv_.notify_all();
    };
  }
  // Waits up to two seconds for at least `n` entries.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return entries_.size() >= n; });
    return entries_;
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

}  // namespace service::testing
