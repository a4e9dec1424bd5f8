#include "service/http/deadline.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

namespace service {

namespace asio = boost::asio;

TimedSocket::TimedSocket(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), timer_(socket_.get_executor()) {
  // Writes are tried at once and waited for only when the send buffer is full.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

void TimedSocket::Arm(Clock::time_point deadline, Clock::duration longest) {
  deadline_ = deadline;
  longest_ = longest;
}

void TimedSocket::Begin() {
  timed_out_ = false;
  waiting_ = true;
  wait_end_ = deadline_;
  if (longest_ != Clock::duration::max()) {
    const auto now = Clock::now();
    if (longest_ < deadline_ - now) wait_end_ = now + longest_;
  }
  if (wait_end_ == Clock::time_point::max()) return;
  // A timer that fires later than this wait's end is moved; one that fires earlier finds
  // the wait still within its bound and moves itself on (Fired).
  if (!scheduled_valid_ || wait_end_ < scheduled_) Schedule(wait_end_);
}

void TimedSocket::Schedule(Clock::time_point at) {
  scheduled_valid_ = true;
  scheduled_ = at;
  timer_.expires_at(at);
  // A wait replaced by a later Schedule, or still pending when the socket is destroyed,
  // ends with an error and touches nothing.
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    Fired();
  });
}

void TimedSocket::Fired() {
  if (Clock::now() < scheduled_) return;  // a stale expiry; a later one is pending
  scheduled_valid_ = false;
  if (!waiting_ || wait_end_ == Clock::time_point::max()) return;
  if (Clock::now() >= wait_end_) {
    timed_out_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    return;
  }
  Schedule(wait_end_);
}

asio::awaitable<size_t> TimedSocket::ReadSome(asio::mutable_buffer into,
                                              boost::system::error_code& ec) {
  Begin();
  size_t n = co_await socket_.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
  End();
  if (ec == asio::error::operation_aborted && timed_out_) ec = asio::error::timed_out;
  co_return n;
}

asio::awaitable<size_t> TimedSocket::DiscardSome(size_t n, boost::system::error_code& ec) {
  Begin();
  // No buffer goes with the call: the kernel drops the bytes in its own queue. Were the flag
  // ever ignored, the copy into a null buffer would fail (EFAULT) rather than write anywhere.
  size_t got = co_await socket_.async_receive(asio::mutable_buffer(nullptr, n), MSG_TRUNC,
                                              asio::redirect_error(asio::use_awaitable, ec));
  End();
  if (ec == asio::error::operation_aborted && timed_out_) ec = asio::error::timed_out;
  co_return got;
}

asio::awaitable<void> TimedSocket::WaitReadable(boost::system::error_code& ec) {
  ec = {};
  timed_out_ = false;
  // The loop watches the socket for edges; bytes or an end that arrived before this wait
  // began would raise none, so look first.
  char probe;
  while (true) {
    ssize_t n = ::recv(socket_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) co_return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return;  // the read reports it
    break;
  }
  Begin();
  co_await socket_.async_wait(asio::ip::tcp::socket::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
  End();
  if (ec == asio::error::operation_aborted && timed_out_) ec = asio::error::timed_out;
}

asio::awaitable<void> TimedSocket::WriteAll(std::string_view first, std::string_view second,
                                            boost::system::error_code& ec) {
  ec = {};
  timed_out_ = false;
  std::array<asio::const_buffer, 2> buffers{asio::buffer(first.data(), first.size()),
                                            asio::buffer(second.data(), second.size())};
  // Most replies fit the socket's send buffer: one send, without a wait. A large one is tried
  // with its first kFirstSend bytes only: one send of all of it would copy as much as the
  // kernel takes (MiBs) while the loop's other connections wait; the rest goes out in the
  // pieces of the asynchronous write, with the loop served between them.
  constexpr size_t kFirstSend = 64 << 10;
  const size_t total = first.size() + second.size();
  std::array<asio::const_buffer, 2> tried = buffers;
  if (total > kFirstSend) {
    tried[0] = asio::buffer(first.data(), std::min(first.size(), kFirstSend));
    tried[1] = asio::buffer(second.data(), std::min(second.size(), kFirstSend - tried[0].size()));
  }
  size_t sent = socket_.write_some(tried, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec || sent == total) co_return;
  std::array<asio::const_buffer, 2> left = buffers;
  // Drops what was sent from the front of the two buffers.
  size_t skip = sent;
  for (auto& b : left) {
    size_t k = std::min(skip, b.size());
    b += k;
    skip -= k;
  }
  Begin();
  co_await asio::async_write(socket_, left, asio::redirect_error(asio::use_awaitable, ec));
  End();
  if (ec == asio::error::operation_aborted && timed_out_) ec = asio::error::timed_out;
}

}  // namespace service
