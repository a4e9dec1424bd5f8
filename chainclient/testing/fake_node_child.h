// The fake node in a child process, for benchmarks whose figures must hold the client's CPU
// only. The child is forked before the calling process touches gRPC (gRPC does not survive a
// fork), serves until it is killed, and dies with its parent however the parent ends.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "chainclient/testing/fake_node.h"

namespace chainclient::fake {

class FakeNodeChild {
 public:
  // Starts the node, after `setup` has set its handlers; port() is 0 when it could not start.
  explicit FakeNodeChild(const std::function<void(FakeNode&)>& setup = {}) {
    int ports[2];
    if (pipe(ports) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ports[0]);
      auto node = FakeNode::Start();
      if (setup) setup(*node);
      int port = node->port();
      (void)!write(ports[1], &port, sizeof port);
      pause();
      _exit(0);
    }
    close(ports[1]);
    if (pid_ > 0 && read(ports[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    close(ports[0]);
  }
  ~FakeNodeChild() { Stop(); }
  FakeNodeChild(const FakeNodeChild&) = delete;
  FakeNodeChild& operator=(const FakeNodeChild&) = delete;

  int port() const { return port_; }
  // Kills the child and waits for it; for a caller that ends with _Exit.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace chainclient::fake
