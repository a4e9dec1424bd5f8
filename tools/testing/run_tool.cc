/*
 * Forks a child whose standard streams are three pipes, feeds and drains them in one poll loop
 * until the child's output and error both reach end of file, and only then waits for it. If a pipe
 * cannot be made, the default ToolRun comes back, with status -1 and no output.
 */
#include "tools/testing/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tools::testing {

ToolRun RunTool(const std::vector<std::string>& argv, const std::string& input,
                const std::map<std::string, std::string>& env) {
  ToolRun run;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return run;
  }
  signal(SIGPIPE, SIG_IGN);  // a tool that does not read its input must not end the test
  const pid_t pid = fork();
  if (pid == 0) {
    // The dup2 copies do not carry O_CLOEXEC, so streams 0 to 2 survive execv while the original
    // pipe ends close. A write end left open in the child would keep its own input from ending.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent's copies of the child's ends must go, or out and err would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  // Feed and drain together, so a tool that writes much before reading cannot block us.
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // poll skips a negative descriptor and sets its revents to 0, so a closed stream drops out
    // without moving the other indexes.
    pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                     {err_open ? err[0] : -1, POLLIN, 0},
                     {in[1], POLLOUT, 0}};
    if (poll(fds, 3, -1) < 0) break;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      } else {
        (i == 0 ? out_open : err_open) = false;
      }
    }
    if (in[1] >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Closing tells the child that its input has ended; a failed write gives up on the rest.
      if (n <= 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace tools::testing
