// A listening TCP socket on the IPv4 loopback with a port of the system's choice, for tests of
// how the client dials: whether and when a connection arrives, and peers that speak no gRPC.
// Header-only, for test binaries (with the fake node library).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "chainclient/testing/used_ports.h"

namespace chainclient::testing_support {

class LoopbackListener {
 public:
  LoopbackListener() {
    // A port this process had before may still have a connection backing off from it.
    for (int attempt = 0; attempt < 50 && port_.empty(); ++attempt) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 8) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
          ClaimPort(ntohs(addr.sin_port))) {
        port_ = std::to_string(ntohs(addr.sin_port));
      } else {
        Close();
      }
    }
  }
  ~LoopbackListener() { Close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Empty when the socket could not be set up.
  const std::string& port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + port_; }

  // True when a connection is waiting to be accepted within `ms`.
  bool ConnectionWaiting(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // The next connection, or -1 once the listener is shut down.
  int Accept() const { return ::accept(fd_, nullptr, nullptr); }
  // Stops listening; a thread blocked in Accept returns -1.
  void Shutdown() const { ::shutdown(fd_, SHUT_RDWR); }
  // Closes the socket: from then on nothing listens on the port.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string port_;
};

}  // namespace chainclient::testing_support
