/*
 * Receives and sends on a socket without blocking in the socket call itself: each loop tries the
 * call first and polls only when the kernel reports that it would block. Arm sets the bounds that
 * WaitReady applies to those polls, and the loops turn its result into an error code.
 */
#include "service/http/timed_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace service {

void TimedStream::Arm(Clock::time_point deadline, Clock::duration longest, bool watch_stop) {
  deadline_ = deadline;
  longest_ = longest;
  watch_stop_ = watch_stop && stop_fd_ >= 0;
  timed_out_ = false;
  stopped_ = false;
}

TimedStream::Wait TimedStream::WaitReady(bool for_write) {
  const auto now = Clock::now();
  auto end = deadline_;
  // Comparing durations before adding keeps now + longest_ from overflowing when longest_ is the
  // maximum. With the deadline 10 s away and longest_ 3 s, the wait ends after 3 s.
  if (longest_ < end - now) end = now + longest_;
  while (true) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as time up.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      timed_out_ = true;
      return Wait::kTimedOut;
    }
    pollfd p[2] = {{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                   {stop_fd_, POLLIN, 0}};
    int ready = ::poll(p, watch_stop_ ? 2 : 1,
                       static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::kFailed;
    }
    if (ready == 0) continue;  // the loop head decides whether time is up
    // Checked before the socket, so a stop wins even when data is ready too.
    if (watch_stop_ && (p[1].revents & POLLIN) != 0) {
      stopped_ = true;
      return Wait::kStopped;
    }
    return Wait::kReady;  // also on POLLHUP/POLLERR: the next call reports it
  }
}

size_t TimedStream::Receive(char* out, size_t n, boost::system::error_code& ec) {
  while (true) {
    // n must not be 0, or the 0 returned would read as end of stream; read_some skips empty
    // buffers.
    ssize_t got = ::recv(fd_, out, n, MSG_DONTWAIT);
    if (got > 0) {
      ec = {};
      return static_cast<size_t>(got);
    }
    if (got == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    switch (WaitReady(false)) {
      case Wait::kReady: break;
      case Wait::kTimedOut: ec = boost::asio::error::timed_out; return 0;
      case Wait::kStopped: ec = boost::asio::error::operation_aborted; return 0;
      case Wait::kFailed: ec.assign(errno, boost::system::system_category()); return 0;
    }
  }
}

void TimedStream::WriteAll(std::string_view bytes, boost::system::error_code& ec) {
  ec = {};
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a process-wide SIGPIPE.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
      return;
    }
    // Each wait gets a fresh longest_, so a peer that keeps taking bytes slowly is bounded only by
    // the deadline.
    switch (WaitReady(true)) {
      case Wait::kReady: break;
      case Wait::kTimedOut: ec = boost::asio::error::timed_out; return;
      case Wait::kStopped: ec = boost::asio::error::operation_aborted; return;
      case Wait::kFailed: ec.assign(errno, boost::system::system_category()); return;
    }
  }
}

}  // namespace service
