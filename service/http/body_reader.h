// A request's body off its connection, in pieces as the form reader asks for them: the
// 100-continue answer when the client waits for it, the body time-out on each piece (the
// socket's armed bound), the largest body read at all, the chunk framing (the parser), and
// the request's share of the body-memory budget, charged as the reader keeps bytes. After
// the reply it reads and drops an unread rest that is short enough to keep the connection.
// Used by the one coroutine that serves the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "service/http/body_budget.h"
#include "service/http/body_source.h"
#include "service/http/deadline.h"
#include "service/http/limits.h"
#include "service/http/request_head.h"

namespace service {

class BodyReader : public BodySource {
 public:
  BodyReader(TimedSocket& socket, ReadBuffer& buffer, RequestParser& parser,
             bool expect_continue, BodyBudget& budget, const Limits& limits)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        expect_continue_(expect_continue),
        share_(&budget),
        limits_(limits) {}

  boost::asio::awaitable<size_t> ReadSome(char* out, size_t n) override;

  // Reads the rest of a body that the reply left unread and drops it; false when the
  // connection cannot be reused.
  boost::asio::awaitable<bool> Drain();

  // Whether the connection can be kept after the reply without reading more than the
  // unread-body bound: the body is complete, or announced short enough.
  bool RestFits() const;
  // Whether input is left unread: closing now would answer it with a reset.
  bool Unread() const { return !parser_.is_done(); }
  // The client still waits to be asked for a body nobody read: the connection cannot
  // be reused after the reply.
  bool UnaskedBody() const { return expect_continue_ && !started_ && !parser_.is_done(); }

  BodyFault fault() const override { return fault_; }
  std::optional<uint64_t> announced_length() const override;
  bool Reserve(size_t bytes) override;
  void Unreserve(size_t bytes) override { share_.Release(bytes); }
  size_t operation_copies() const override {
    return limits_.operation_copies ? limits_.operation_copies() : kOperationCopies;
  }

 private:
  void Fail(BodyFault fault, Refusal refusal) {
    fault_ = fault;
    ReportRefusal(limits_, refusal);
  }
  // Parses buffered bytes and reads more until the parser's body piece is full or the body
  // ends.
  boost::asio::awaitable<void> Fill(boost::beast::error_code& ec);

  TimedSocket& socket_;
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

}  // namespace service
