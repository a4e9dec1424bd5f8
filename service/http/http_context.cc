/*
 * Carries one exchange from request to written reply. Context::Next runs the handlers in order;
 * they can take form fields from the request, which reads the body on first use, and set the
 * reply's status and headers. Reply::Send serialises these once and hands them to the output
 * together with the body. From then on the setters do nothing, so status and headers must be
 * complete before Send.
 */
#include "service/http/http_context.h"

#include <boost/beast/http/status.hpp>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <ostream>

#include "common/time_text.h"
#include "service/http/off_loop.h"

namespace service {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

const std::string* Request::FindHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return &h.value;
  }
  return nullptr;
}

boost::asio::awaitable<std::string_view> Request::FormValue(std::string_view name) {
  if (!form_) {
    const std::string* type = FindHeader("Content-Type");
    if (type != nullptr && body != nullptr) {
      form_ = co_await ReadForm(*type, *body);
    } else {
      // An empty form is stored too, so later calls find form_ set and do not look at the headers
      // or the body again.
      form_.emplace();
    }
  }
  co_return form_->Get(name);
}

// Views handed out by FormValue dangle once this has run, so the caller must be done with them.
boost::asio::awaitable<void> Request::ReleaseForm() {
  if (!form_) co_return;
  co_await RunOffLoopPast(form_->bytes(), [this] { form_.reset(); });
  form_.reset();
}

int Request::BodyRefusal() const {
  if (body == nullptr) return 0;
  switch (body->fault()) {
    case BodyFault::kMalformed: return 400;
    case BodyFault::kTimedOut: return 408;
    case BodyFault::kTooLong: return 413;
    case BodyFault::kNoMemory: return 503;
    case BodyFault::kNone:
    case BodyFault::kCutShort: return 0;
  }
  return 0;
}

void Reply::SetStatus(int status) {
  if (!sent_) status_ = status;
}

// A replaced header keeps its place in the list and the spelling of its name from the first call.
void Reply::SetHeader(std::string_view name, std::string value) {
  if (sent_) return;
  for (auto& h : headers_) {
    if (EqualsIgnoreCase(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers_.push_back({std::string(name), std::move(value)});
}

const std::string* Reply::FindHeader(std::string_view name) const {
  for (const auto& h : headers_) {
    if (EqualsIgnoreCase(h.name, name)) return &h.value;
  }
  return nullptr;
}

namespace {

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

const std::string& HttpDate() {
  return common::TimeText(std::time(nullptr), common::TimeZone::kUtc, "%a, %d %b %Y %H:%M:%S GMT");
}

}  // namespace

std::string Reply::HeaderBlock(size_t body_size) {
  std::string out;
  out.reserve(256 + fixed_.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status_));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  out += fixed_;
  for (const auto& h : headers_) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "Date: ";
  out += HttpDate();
  out += "\r\n";
  if (BodyAllowed(status_)) {
    out += "Content-Length: ";
    out += std::to_string(body_size);
    out += "\r\n";
  }
  std::string_view connection = out_.ConnectionHeader();
  if (!connection.empty()) {
    out += "Connection: ";
    out += connection;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

boost::asio::awaitable<void> Reply::Send(std::string_view body) {
  if (sent_) co_return;
  if (!BodyAllowed(status_)) body = {};
  std::string bytes = HeaderBlock(body.size());
  // Set before the write is awaited, so a second Send or a late SetHeader has no effect even while
  // the write is pending or after it failed.
  sent_ = true;
  // Cleared only after the header block is built, so HEAD still announces the length: a 12-byte
  // body at status 200 gives "Content-Length: 12" and no body bytes.
  if (head_request_) body = {};
  // The header block and the body go out together, the body from where it is.
  failure_ = co_await out_.Write(bytes, body);
}

boost::asio::awaitable<void> Context::Next() {
  // index_ starts at the largest size_t, so the first increment wraps to 0.
  ++index_;
  while (index_ < chain_.size()) {
    co_await (*chain_[index_])(*this);
    // The index is shared by nested calls: in a chain of three, a first handler that awaits Next()
    // gets control back with index_ at 3, and this loop ends without running the others twice.
    // After Abort() the outer loops return here too.
    if (index_ >= kAborted) co_return;
    ++index_;
  }
}

std::string Context::ErrorLines() const {
  std::string out;
  for (size_t i = 0; i < errors_.size(); ++i) {
    char num[24];
    std::snprintf(num, sizeof num, "%02zu", i + 1);
    out += "Error #";
    out += num;
    out += ": ";
    out += errors_[i];
    out += '\n';
  }
  return out;
}

}  // namespace service
