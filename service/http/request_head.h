// Reading a request head off a connection, and judging whether it can be served. The head
// is bounded by every byte of it that was read, however its lines fall against the reads,
// and a head is refused when another HTTP implementation could read its body's length or
// its host differently: then bytes of a body could be taken for a request of their own.
// Used by the one coroutine that serves the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <atomic>
#include <cstddef>

#include "common/secret.h"
#include "service/http/deadline.h"

namespace service {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Request bodies carry mnemonics: the connection's read buffer lives in wiped storage, so
// outgrown and released buffers leave nothing behind.
using ReadBuffer = boost::beast::basic_flat_buffer<common::SecretAllocator<char>>;

// What reading saw of the head's bytes that the parser does not keep.
struct HeadShape {
  bool folded = false;  // a field line continued on the next line (obsolete line folding)
  bool after_line_feed = false;
};

// Reads until `parser` holds the whole head (bytes after it stay in `buffer`; a head that is
// not whole in the first bytes read is kept in `buffer` until it is, up to `limit` bytes and
// one read). Past `limit`
// bytes of head in all, `ec` is http::error::header_limit; other errors as
// http::read_header's (end_of_stream when nothing came, partial_message for a cut head).
// Each read waits within the bounds `stream` is armed with; `interrupted` is asked before
// each read, and true ends the read (ec operation_aborted): a head already read whole is
// still served.
boost::asio::awaitable<void> ReadRequestHead(TimedSocket& stream, ReadBuffer& buffer,
                                             RequestParser& parser, size_t limit,
                                             HeadShape& shape, boost::beast::error_code& ec,
                                             const std::atomic<bool>* interrupted = nullptr);

// Whether a parsed head may be served; otherwise it is answered 400 and the connection
// closed. Refused: line folding; a Transfer-Encoding other than one "chunked" that ends
// its list of codings (whatever else is sent with it, Content-Length included); an
// HTTP/1.1 head without Host; more than one Host.
bool HeadCanBeServed(const RequestParser& parser, const HeadShape& shape);

// Whether a read ended on what the parser refused (rather than on the connection ending).
bool IsParseError(const boost::beast::error_code& ec);

// An HTTP/1.0 request with a transfer coding: its connection ends after the reply,
// whatever the peer asked for.
bool FramingEndsConnection(const RequestParser& parser);

}  // namespace service
