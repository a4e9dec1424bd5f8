#include "chainclient/connection/direct_channel.h"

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

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// Issues a non-blocking connect: the socket, connected or still connecting.
common::Result<int> StartConnect(const addrinfo& ai) {
  int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0 && errno != EINPROGRESS) {
    int err = errno;
    ::close(fd);
    return common::Fail(std::string("connect: ") + std::strerror(err));
  }
  return fd;
}

// Waits until a started connect completes; closes the socket when it failed.
common::Status AwaitConnect(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  int err = 0;
  socklen_t len = sizeof err;
  if (ready == 0) {
    err = ETIMEDOUT;
  } else if (ready < 0) {
    err = errno;
  } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    err = errno;
  }
  if (err == 0) return {};
  ::close(fd);
  return common::Fail(std::string("connect: ") + std::strerror(err));
}

common::Result<std::unique_ptr<addrinfo, AddrInfoFree>> Resolve(const HostPort& target, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found);
  if (rc != 0) return common::Fail(std::string("resolve ") + target.host + ": " + gai_strerror(rc));
  return std::unique_ptr<addrinfo, AddrInfoFree>(found);
}

}  // namespace

std::optional<HostPort> SplitHostPort(const std::string& target) {
  if (target.empty()) return std::nullopt;
  HostPort hp;
  std::string port;
  if (target.front() == '[') {
    auto close = target.find(']');
    if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':') {
      return std::nullopt;
    }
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
  if (hp.host.empty() || hp.port.empty()) return std::nullopt;
  for (char c : hp.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return hp;
}

common::Result<int> DialTcp(const HostPort& target, std::chrono::milliseconds timeout) {
  auto list = Resolve(target, 0);
  if (!list) return common::Fail(list.error());
  common::Result<int> last = common::Fail("no address for " + target.host);
  for (const addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    last = StartConnect(*ai);
    if (!last) continue;
    if (auto st = AwaitConnect(*last, timeout); !st) {
      last = common::Fail(st.error());
      continue;
    }
    return last;
  }
  return last;
}

std::optional<DirectDial> DirectDial::Start(const std::string& target,
                                            std::chrono::milliseconds timeout) {
  auto hp = SplitHostPort(target);
  if (!hp) return std::nullopt;
  DirectDial dial(target, std::move(*hp), timeout);
  // A numeric host resolves without a lookup; its connect starts now. A connect that cannot
  // even start leaves the report to gRPC's channel at Finish.
  if (auto numeric = Resolve(dial.host_port_, AI_NUMERICHOST | AI_NUMERICSERV)) {
    auto started = StartConnect(*numeric->get());
    if (started) {
      dial.fd_ = *started;
    } else {
      dial.failed_ = true;
    }
  }
  return dial;
}

DirectDial::DirectDial(std::string target, HostPort host_port, std::chrono::milliseconds timeout)
    : target_(std::move(target)), host_port_(std::move(host_port)), timeout_(timeout) {}

DirectDial::DirectDial(DirectDial&& other) noexcept
    : target_(std::move(other.target_)),
      host_port_(std::move(other.host_port_)),
      timeout_(other.timeout_),
      fd_(std::exchange(other.fd_, -1)),
      failed_(other.failed_) {}

DirectDial& DirectDial::operator=(DirectDial&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    target_ = std::move(other.target_);
    host_port_ = std::move(other.host_port_);
    timeout_ = other.timeout_;
    fd_ = std::exchange(other.fd_, -1);
    failed_ = other.failed_;
  }
  return *this;
}

DirectDial::~DirectDial() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<grpc::Channel> DirectDial::Finish(grpc::ChannelArguments args) {
  if (failed_) return nullptr;
  int fd = std::exchange(fd_, -1);
  if (fd >= 0) {
    if (!AwaitConnect(fd, timeout_)) return nullptr;
  } else {
    auto dialed = DialTcp(host_port_, timeout_);
    if (!dialed) return nullptr;
    fd = *dialed;
  }
  // Without it the channel would name a placeholder host in every call's :authority.
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target_);
  // gRPC's own channel gives a connection up when the server's SETTINGS frame does not arrive
  // in time. This channel starts its calls at once, and a call has no deadline: a peer that
  // took the connection but never answers (a stopped node, whose kernel completed the
  // handshake) would hold it for good. A ping left unanswered ends the connection instead, and
  // the call fails as unavailable. A node that is slow but alive answers pings.
  const int ms = static_cast<int>(timeout_.count());
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, ms);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, ms);
  // The channel takes the socket over and closes it when it goes.
  return grpc::CreateCustomInsecureChannelFromFd(target_, fd, args);
}

}  // namespace chainclient
