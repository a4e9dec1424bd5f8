#include "service/http/body_reader.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>

#include "common/secret.h"

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr size_t kBodyChunk = 16 << 10;

}  // namespace

asio::awaitable<void> BodyReader::Fill(beast::error_code& ec) {
  ec = {};
  while (!parser_.is_done()) {
    if (buffer_.size() > 0) {
      const size_t used = parser_.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        co_return;  // need_buffer: the piece is full
      } else if (used > 0) {
        continue;
      }
    }
    if (parser_.is_done()) break;
    // Chunk-size lines and trailers have no limit of their own in the parser: the read
    // buffer's bound is what ends a request whose framing never ends.
    const size_t size = beast::read_size(buffer_, 65536);
    if (size == 0) {
      ec = http::error::buffer_overflow;
      co_return;
    }
    const size_t got = co_await socket_.ReadSome(buffer_.prepare(size), ec);
    buffer_.commit(got);
    if (ec == asio::error::eof) {
      ec = {};
      parser_.put_eof(ec);
      if (!ec) ec = http::error::partial_message;
      co_return;
    }
    if (ec) co_return;
  }
}

asio::awaitable<size_t> BodyReader::ReadSome(char* out, size_t n) {
  started_ = true;
  if (fault_ != BodyFault::kNone || parser_.is_done() || n == 0) co_return 0;
  if (read_ >= limits_.max_body) {
    Fail(BodyFault::kTooLong, Refusal::kBodyTooLong);
    co_return 0;
  }
  n = static_cast<size_t>(std::min<uint64_t>(n, limits_.max_body - read_));
  if (expect_continue_ && !continue_sent_) {
    // The client holds the body back until it is asked for it.
    continue_sent_ = true;
    boost::system::error_code ec;
    co_await socket_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", {}, ec);
    if (ec) {
      fault_ = BodyFault::kCutShort;
      co_return 0;
    }
  }
  parser_.get().body().data = out;
  parser_.get().body().size = n;
  beast::error_code ec;
  co_await Fill(ec);
  if (ec == http::error::need_buffer) ec = {};
  if (ec) {
    if (socket_.timed_out()) {
      Fail(BodyFault::kTimedOut, Refusal::kBodyTimeout);
    } else if (IsParseError(ec)) {
      // Broken chunk sizes, endless extensions or trailers (the read buffer's bound).
      Fail(BodyFault::kMalformed, Refusal::kBadFraming);
    } else {
      fault_ = BodyFault::kCutShort;
    }
    co_return 0;
  }
  const size_t got = n - parser_.get().body().size;
  read_ += got;
  co_return got;
}

asio::awaitable<bool> BodyReader::Drain() {
  if (parser_.is_done()) co_return fault_ == BodyFault::kNone;
  // Wiped storage: the rest may hold a secret, and a coroutine's frame is reused unwiped.
  common::Secret chunk = common::Secret::Zeroed(kBodyChunk);
  for (size_t got = 1; got > 0;) got = co_await ReadSome(chunk.data(), chunk.size());
  co_return fault_ == BodyFault::kNone;
}

bool BodyReader::RestFits() const {
  if (parser_.is_done()) return true;
  auto rest = parser_.content_length_remaining();
  return rest && *rest <= limits_.unread_body_limit;
}

std::optional<uint64_t> BodyReader::announced_length() const {
  auto length = parser_.content_length();
  return length ? std::optional<uint64_t>(*length) : std::nullopt;
}

bool BodyReader::Reserve(size_t bytes) {
  if (share_.Grow(bytes)) return true;
  Fail(BodyFault::kNoMemory, Refusal::kBodyMemory);
  return false;
}

}  // namespace service
