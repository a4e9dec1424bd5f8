#include "service/http/request_head.h"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace service {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// A line that starts with a blank continues the field before it. The parser takes whole
// lines only, but the bytes of one call may end right after a line feed.
void NoteFolds(HeadShape& shape, const char* bytes, size_t n) {
  if (n == 0) return;
  const char* const end = bytes + n;
  const char* p = bytes;
  bool after_line_feed = shape.after_line_feed;
  while (true) {
    if (after_line_feed && (*p == ' ' || *p == '\t')) shape.folded = true;
    const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (lf == nullptr) break;
    p = static_cast<const char*>(lf) + 1;
    after_line_feed = true;
    if (p == end) break;
  }
  shape.after_line_feed = p == end;  // the last byte was a line feed
}

bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Walks the codings of the Transfer-Encoding list (all its lines, in order): "chunked" must
// be the last, without parameters (it defines none), and come once. Anything that is not
// a coding name, with or without parameters, fails.
bool ChunkedEndsCodings(const http::fields& fields) {
  int chunked = 0;
  bool last_is_chunked = false;
  for (const auto& field : fields) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view list = field.value();
    while (true) {
      const size_t comma = list.find(',');
      const std::string_view element = TrimSpace(list.substr(0, comma));
      if (!element.empty()) {
        size_t name_end = 0;
        while (name_end < element.size() && IsTokenChar(element[name_end])) ++name_end;
        const std::string_view rest = TrimSpace(element.substr(name_end));
        if (name_end == 0 || (!rest.empty() && rest.front() != ';')) return false;
        last_is_chunked = beast::iequals(element.substr(0, name_end), "chunked");
        if (last_is_chunked && (++chunked > 1 || !rest.empty())) return false;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return last_is_chunked;
}

// Takes a request head as the request parser does (the same checks, the same limit, the
// same errors), but keeps nothing of it. Like the service's parser it sets no body limit,
// which the parser checks a Content-Length against at the end of the head.
class HeadScanner final : public http::basic_parser<true> {
 public:
  HeadScanner() {
    eager(false);
    body_limit(boost::none);
  }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view, beast::string_view,
                     beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view, beast::error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view, beast::error_code&) override {
    return 0;
  }
  void on_finish_impl(beast::error_code&) override {}
};

// Whether the buffer holds an empty line after a line, so that the parser ends the head there
// (or refuses it before) in one call.
bool HoldsEndOfHead(const ReadBuffer& buffer) {
  const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace

boost::asio::awaitable<void> ReadRequestHead(TimedSocket& stream, ReadBuffer& buffer,
                                             RequestParser& parser, size_t limit,
                                             HeadShape& shape, beast::error_code& ec,
                                             const std::atomic<bool>* interrupted) {
  parser.eager(false);
  // A head that is whole in the first bytes at hand (almost every head) goes to the parser at
  // once. Any other is checked by the scanner piece by piece, as the parser would take it,
  // with its bytes kept in the buffer, and goes to the parser in one piece once it is whole:
  // a head that never ends costs no fields.
  HeadScanner scanner;
  enum class Mode { kUndecided, kParse, kScan } mode = Mode::kUndecided;
  // The parser bounds only the bytes of one call that it has not parsed yet: lines it took
  // in earlier calls are not counted against its limit. What it took (or the scanner) is
  // counted here.
  size_t head = 0;
  ec = {};
  while (true) {
    if (mode == Mode::kUndecided && buffer.size() > 0) {
      mode = HoldsEndOfHead(buffer) ? Mode::kParse : Mode::kScan;
    }
    const bool scanning = mode == Mode::kScan;
    // Bytes taken by the scanner stay at the front of the buffer.
    const size_t kept = scanning ? head : 0;
    if (buffer.size() > kept) {
      const auto* bytes = static_cast<const char*>(buffer.data().data()) + kept;
      const boost::asio::const_buffer piece(bytes, buffer.size() - kept);
      size_t used = 0;
      bool done = false;
      if (scanning) {
        scanner.header_limit(static_cast<std::uint32_t>(limit - head));
        used = scanner.put(piece, ec);
        done = scanner.is_header_done();
      } else {
        parser.header_limit(static_cast<std::uint32_t>(limit - head));
        used = parser.put(piece, ec);
        done = parser.is_header_done();
        buffer.consume(used);
      }
      NoteFolds(shape, bytes, used);
      head += used;
      if (!ec && done) {
        // One call may take a request line and then fields up to the limit each.
        if (head > limit) {
          ec = http::error::header_limit;
        } else if (scanning) {
          // The parser takes what the scanner took, in one piece, and ends where it ended.
          parser.header_limit(static_cast<std::uint32_t>(limit));
          buffer.consume(parser.put(boost::asio::const_buffer(buffer.data().data(), head), ec));
          if (!ec && !parser.is_header_done()) ec = http::error::partial_message;
        }
        co_return;
      }
      if (ec && ec != http::error::need_more) co_return;
      ec = {};
      // Every byte of the head so far: the parser's and the rest, or all that is kept.
      if ((scanning ? 0 : head) + buffer.size() >= limit) {
        ec = http::error::header_limit;
        co_return;
      }
    }
    size_t size = beast::read_size(buffer, 65536);
    if (size == 0) {
      ec = http::error::buffer_overflow;
      co_return;
    }
    // A long head is read in pieces that grow with what is kept of it.
    if (scanning) {
      size = std::max(size, std::min(buffer.size(), buffer.max_size() - buffer.size()));
    }
    if (interrupted != nullptr && interrupted->load()) {
      ec = boost::asio::error::operation_aborted;
      co_return;
    }
    const size_t got = co_await stream.ReadSome(buffer.prepare(size), ec);
    buffer.commit(got);
    if (ec == boost::asio::error::eof) {
      ec = {};
      if (scanning ? scanner.got_some() : parser.got_some()) {
        // partial_message: the head was cut
        if (scanning) {
          scanner.put_eof(ec);
        } else {
          parser.put_eof(ec);
        }
      } else {
        ec = http::error::end_of_stream;
      }
      co_return;
    }
    if (ec) co_return;
  }
}

bool HeadCanBeServed(const RequestParser& parser, const HeadShape& shape) {
  if (shape.folded) return false;
  const auto& msg = parser.get();
  size_t hosts = 0;
  bool coded = false;
  for (const auto& field : msg) {
    if (field.name() == http::field::host) ++hosts;
    if (field.name() == http::field::transfer_encoding) coded = true;
  }
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return false;
  // The parser frames the body as chunked when the last coding of the last line is
  // "chunked", and otherwise reads no body at all: what a peer could read as a body would
  // then be served as the next request. Both readings must agree on chunked.
  return !coded || (parser.chunked() && ChunkedEndsCodings(msg));
}

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool FramingEndsConnection(const RequestParser& parser) {
  return parser.get().version() < 11 && parser.chunked();
}

}  // namespace service
