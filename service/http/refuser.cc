/*
 * Sends a fixed 503 on the calling thread, shuts down the sending side and queues the socket,
 * under a mutex, for one background thread. That thread moves the queue into a list of its own,
 * then polls and discards input until the peer closes or the linger time runs out. Without a
 * running thread, the socket is closed right after the reply.
 */
#include "service/http/refuser.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace service {
namespace {

constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 23\r\n\r\n503 Service Unavailable";

// Reads what is there without waiting; false when the peer has closed or failed.
bool DrainNow(int fd) {
  char scratch[4096];
  while (true) {
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // Zero from recv means the peer has closed, so only "nothing to read yet" counts as still
    // open.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

bool Refuser::Start() {
  std::lock_guard lock(mu_);
  if (running_) return true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  running_ = true;
  return true;
}

void Refuser::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    stop_ = true;
  }
  wake_.notify_all();
  // Joined without the lock, since Run must take it to see stop_.
  thread_.join();
  std::lock_guard lock(mu_);
  for (const Held& h : incoming_) ::close(h.fd);
  incoming_.clear();
  running_ = false;
  stop_ = false;
}

void Refuser::Refuse(int fd) {
  // A fresh connection's send buffer always takes this short reply at once.
  (void)::send(fd, kBusyReply.data(), kBusyReply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  {
    std::lock_guard lock(mu_);
    if (running_ && !stop_) {
      if (incoming_.size() >= kMaxHeld) {
        ::close(incoming_.front().fd);
        incoming_.pop_front();
      }
      incoming_.push_back({fd, std::chrono::steady_clock::now() + kLinger});
      wake_.notify_one();
      return;
    }
  }
  ::close(fd);
}

void Refuser::Run() {
  std::vector<Held> held;
  std::vector<pollfd> polls;
  while (true) {
    {
      std::unique_lock lock(mu_);
      // Sleeps only when nothing is held; otherwise the 50 ms poll timeout brings the loop back
      // for new arrivals and a stop.
      if (held.empty()) wake_.wait(lock, [&] { return stop_ || !incoming_.empty(); });
      if (stop_) break;
      for (const Held& h : incoming_) held.push_back(h);
      incoming_.clear();
    }
    while (held.size() > kMaxHeld) {
      ::close(held.front().fd);
      held.erase(held.begin());
    }
    polls.clear();
    for (const Held& h : held) polls.push_back({h.fd, POLLIN, 0});
    ::poll(polls.data(), polls.size(), 50);
    const auto now = std::chrono::steady_clock::now();
    size_t kept = 0;
    for (size_t i = 0; i < held.size(); ++i) {
      bool open = now < held[i].until;
      if (open && polls[i].revents != 0) open = DrainNow(held[i].fd);
      if (open) {
        // Survivors move down in place, and kept never passes i, so polls[i] still matches
        // held[i]. With the second of three expired, the third moves to index 1 and the size
        // becomes 2.
        held[kept++] = held[i];
      } else {
        ::close(held[i].fd);
      }
    }
    held.resize(kept);
  }
  for (const Held& h : held) ::close(h.fd);
}

}  // namespace service
