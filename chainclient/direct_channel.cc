/*
 * Opens the TCP connection for a plaintext gRPC channel and hands the connected socket to gRPC.
 * The target is split into host and port, the host is resolved, and its addresses are tried in
 * turn until one connects. A target of another form, or a failed dial, gives a null channel
 * instead of an error. The descriptor has one owner at a time: a failed connect closes it, a
 * successful one passes it up to the caller and then to the channel.
 */
#include "chainclient/direct_channel.h"

#include <grpcpp/create_channel_posix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace chainclient {

namespace {

// gRPC waits at least this long for a connection before it reports the node unavailable.
constexpr int kConnectTimeoutMs = 20000;

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

common::Result<int> ConnectOne(const addrinfo& ai) {
  // Non-blocking, so connect returns at once and poll can bound the wait.
  int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return common::Fail(std::string("connect: ") + std::strerror(err));
    }
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, kConnectTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    // POLLOUT only says that the attempt has ended; SO_ERROR tells how, with 0 for success.
    int err = 0;
    socklen_t len = sizeof err;
    if (ready == 0) {
      err = ETIMEDOUT;
    } else if (ready < 0) {
      err = errno;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err != 0) {
      ::close(fd);
      return common::Fail(std::string("connect: ") + std::strerror(err));
    }
  }
  return fd;
}

}  // namespace

std::optional<HostPort> SplitHostPort(const std::string& target) {
  if (target.empty()) return std::nullopt;
  HostPort hp;
  std::string port;
  if (target.front() == '[') {
    auto close = target.find(']');
    // The size check comes before the index, so "[::1]" is refused without reading past its end.
    if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':') {
      return std::nullopt;
    }
    // For "[::1]:8848" the bracket closes at 4: the host is three characters from 1, the port
    // starts at 6.
    hp.host = target.substr(1, close - 1);
    hp.port = target.substr(close + 2);
  } else {
    auto colon = target.find(':');
    // A second colon is a scheme ("ipv4:1.2.3.4:5") or a bare v6 address; "/" a URI.
    if (colon == std::string::npos || target.find(':', colon + 1) != std::string::npos ||
        target.find('/') != std::string::npos) {
      return std::nullopt;
    }
    hp.host = target.substr(0, colon);
    hp.port = target.substr(colon + 1);
  }
  // Catches "localhost:" and ":37100", which have a colon but lack one side.
  if (hp.host.empty() || hp.port.empty()) return std::nullopt;
  for (char c : hp.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return hp;
}

common::Result<int> DialTcp(const HostPort& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found);
  if (rc != 0) return common::Fail(std::string("resolve ") + target.host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  // Replaced by each attempt's result, so when all addresses fail the caller sees the last one's
  // error.
  common::Result<int> last = common::Fail("no address for " + target.host);
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    last = ConnectOne(*ai);
    if (last) return last;
  }
  return last;
}

// Blocks through lookup and connect, so the channel starts out on an established connection.
std::shared_ptr<grpc::Channel> DirectChannel(const std::string& target,
                                             grpc::ChannelArguments args) {
  auto hp = SplitHostPort(target);
  if (!hp) return nullptr;
  auto fd = DialTcp(*hp);
  if (!fd) return nullptr;
  // Without it the channel would name a placeholder host in every call's :authority.
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target);
  // The channel takes the socket over and closes it when it goes.
  return grpc::CreateCustomInsecureChannelFromFd(target, *fd, args);
}

}  // namespace chainclient
