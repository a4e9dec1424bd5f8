// A connected socket as Beast's synchronous read and write stream, where every wait for
// the peer has a bound: an absolute deadline, a longest single wait, and optionally the
// server's stop signal. Used by the one thread serving the connection.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace service {

class TimedStream {
 public:
  using Clock = std::chrono::steady_clock;
  // `stop_fd` becomes readable when the server stops (-1: none).
  TimedStream(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  // Bounds the waits that follow: none ends after `deadline`, none lasts longer than
  // `longest`, and when `watch_stop` is set a stop ends them too.
  void Arm(Clock::time_point deadline, Clock::duration longest, bool watch_stop);

  enum class Wait { kReady, kTimedOut, kStopped, kFailed };
  // Waits until the socket is readable (or writable with `for_write`).
  Wait WaitReady(bool for_write);

  // Why the last failed operation failed; cleared by Arm.
  bool timed_out() const { return timed_out_; }
  bool stopped() const { return stopped_; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return Receive(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes all of `bytes`; on failure `ec` holds the reason (timed_out when the peer did
  // not take them in time).
  void WriteAll(std::string_view bytes, boost::system::error_code& ec);

  int fd() const { return fd_; }

 private:
  size_t Receive(char* out, size_t n, boost::system::error_code& ec);

  int fd_;
  int stop_fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::duration longest_ = Clock::duration::max();
  bool watch_stop_ = false;
  bool timed_out_ = false;
  bool stopped_ = false;
};

}  // namespace service
