// A connection's socket with a bound on every wait for the peer: an absolute deadline (the
// whole request head, the idle time between requests) and a longest single wait (each piece
// of a body, each piece of a reply taken by the peer). One timer per connection watches the
// wait in progress; when it passes its bound the timer cancels the pending operation rather
// than closing the socket, so that the session can still answer 408. The timer is lazy: a
// wait that ends within its bound costs no timer change, and the timer only moves earlier
// when a bound does. Used by the one loop thread that serves the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace service {

class TimedSocket {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TimedSocket(boost::asio::ip::tcp::socket socket);
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;

  // Bounds the waits that follow: none ends after `deadline`, none lasts longer than
  // `longest`.
  void Arm(Clock::time_point deadline, Clock::duration longest);

  // Reads what is there, or waits for some; `ec` is boost::asio::error::eof when the peer
  // has closed, and timed_out() tells a cancel by the bound from other failures.
  boost::asio::awaitable<size_t> ReadSome(boost::asio::mutable_buffer into,
                                          boost::system::error_code& ec);
  // Drops up to `n` received bytes without copying them anywhere (MSG_TRUNC on TCP, see
  // tcp(7)), or waits for some, within the same bounds as ReadSome; returns how many were
  // dropped, 0 with `ec` eof when the peer has closed.
  boost::asio::awaitable<size_t> DiscardSome(size_t n, boost::system::error_code& ec);
  // Waits until a read would find something (bytes, the end of the stream or an error),
  // without taking a buffer: idle connections hold none.
  boost::asio::awaitable<void> WaitReadable(boost::system::error_code& ec);
  // Writes all of `first` then all of `second`.
  boost::asio::awaitable<void> WriteAll(std::string_view first, std::string_view second,
                                        boost::system::error_code& ec);

  // Whether the last wait was ended by its bound.
  bool timed_out() const { return timed_out_; }

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  int fd() { return socket_.native_handle(); }

 private:
  // Marks the start and end of one wait.
  void Begin();
  void End() { waiting_ = false; }
  void Schedule(Clock::time_point at);
  void Fired();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::duration longest_ = Clock::duration::max();
  Clock::time_point wait_end_ = Clock::time_point::max();  // of the wait in progress
  Clock::time_point scheduled_ = Clock::time_point::max();  // when the timer fires
  bool scheduled_valid_ = false;
  bool waiting_ = false;
  bool timed_out_ = false;
};

}  // namespace service
