// The request, the reply and the layer chain of one HTTP exchange, independent of
// sockets so that routing and layers can be driven from tests. Handlers are coroutines:
// a layer awaits the inner handlers, a route awaits the form and its operation. A Context
// and what it points to belong to the one coroutine serving the request, on one loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "service/http/body_source.h"
#include "service/http/form.h"

namespace service {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;     // as received
  std::string path;       // percent-decoded, otherwise untouched
  std::string raw_query;  // after the first "?", as received
  unsigned version = 11;  // 10 or 11
  std::vector<Header> headers;
  std::string client_ip;    // peer IP as text; empty when unknown
  std::string local_addr;   // "host:port" of our end, for error texts
  std::string remote_addr;  // "host:port" of the peer
  BodySource* body = nullptr;

  // First value of a header (names compare case-insensitively), or nullptr.
  const std::string* FindHeader(std::string_view name) const;
  // A form field from the body; the body is read and parsed on the first call (the body
  // time-out applies to each piece). The text stays valid while the request lives.
  boost::asio::awaitable<std::string_view> FormValue(std::string_view name);
  // The status to answer instead of running the request's operation when its body could
  // not be read whole for a reason other than the peer going away: 400 broken framing,
  // 408 too slow, 413 too long, 503 no memory for it; otherwise 0.
  int BodyRefusal() const;
  // Frees the form's fields (wiping them) once the request no longer needs them; large fields
  // are wiped and freed off the loop, and the request resumes when they are gone.
  boost::asio::awaitable<void> ReleaseForm();

 private:
  std::optional<FormFields> form_;
};

// Where a reply's bytes go: a connection, or a string in tests.
class ReplyOutput {
 public:
  virtual ~ReplyOutput() = default;
  struct Failure {
    std::error_code code;
    std::string text;  // e.g. "write tcp 127.0.0.1:8000->127.0.0.1:5555: write: broken pipe"
  };
  // Writes `first` and then `second`.
  virtual boost::asio::awaitable<std::optional<Failure>> Write(std::string_view first,
                                                               std::string_view second) = 0;
  // The Connection header value to send ("close", "keep-alive") or empty; asked at send time.
  virtual std::string_view ConnectionHeader() = 0;
};

// A reply holds its status and headers until the header block is sent; afterwards
// changes have no effect.
class Reply {
 public:
  Reply(ReplyOutput& out, bool head_request) : out_(out), head_request_(head_request) {}

  int status() const { return status_; }
  void SetStatus(int status);
  // Sets a header, replacing any earlier value of that name.
  void SetHeader(std::string_view name, std::string value);
  const std::string* FindHeader(std::string_view name) const;
  // Header lines built once for every reply that carries them ("Name: value\r\n" each),
  // sent before the headers set one by one. The bytes must outlive the reply; names in
  // them are not seen by FindHeader and must not be set again.
  void SetFixedHeaders(std::string_view lines) {
    if (!sent_) fixed_ = lines;
  }

  bool sent() const { return sent_; }
  // Sends the header block and `body` (no body bytes for HEAD, 204 and 304).
  boost::asio::awaitable<void> Send(std::string_view body);
  const std::optional<ReplyOutput::Failure>& write_failure() const { return failure_; }

  // The serialised header block for the current status and headers.
  std::string HeaderBlock(size_t body_size);

 private:
  ReplyOutput& out_;
  bool head_request_;
  int status_ = 200;
  bool sent_ = false;
  std::string_view fixed_;
  std::vector<Header> headers_;
  std::optional<ReplyOutput::Failure> failure_;
};

class Context;
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;

// Runs a chain of handlers: a layer awaits Next() to pass control inward and regains it
// when the inner handlers are done; Abort() stops the chain.
class Context {
 public:
  Context(Request& request, Reply& reply, const std::vector<const Handler*>& chain)
      : request(request), reply(reply), chain_(chain) {}

  boost::asio::awaitable<void> Next();
  void Abort() { index_ = kAborted; }
  bool aborted() const { return index_ >= kAborted; }

  // Records an error for the access log.
  void RecordError(std::string text) { errors_.push_back(std::move(text)); }
  // "Error #01: text\n" for each recorded error.
  std::string ErrorLines() const;

  Request& request;
  Reply& reply;

 private:
  static constexpr size_t kAborted = static_cast<size_t>(-1) / 2;
  const std::vector<const Handler*>& chain_;
  size_t index_ = static_cast<size_t>(-1);
  std::vector<std::string> errors_;
};

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace service
