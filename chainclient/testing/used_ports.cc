/*
 * Keeps one process-wide, mutex-guarded set of port numbers, from which nothing is removed:
 * ClaimPort is true only for a number's first claim, and FreePort asks the system until it gets
 * such a number.
 */
#include "chainclient/testing/used_ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace chainclient::testing_support {

bool ClaimPort(int port) {
  static std::mutex mu;
  static std::set<int> had;
  std::lock_guard lock(mu);
  return had.insert(port).second;
}

int FreePort() {
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    // Closed before returning, so the caller can bind the port itself.
    if (fd >= 0) ::close(fd);
    if (bound && ClaimPort(ntohs(a.sin_port))) return ntohs(a.sin_port);
  }
}

}  // namespace chainclient::testing_support
