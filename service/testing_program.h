// Test support: the trovexacon binary as a subprocess, started with exactly the given
// environment (optionally in a directory of its own, optionally with a pseudo-terminal as
// its standard output), its standard output and error read through non-blocking pipes.
// What it writes is collected whenever the test waits or reads, so the program never
// blocks on a full pipe. The test target defines TROVEXACON_BINARY. Not thread-safe.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace service::testing {

struct ProgramOptions {
  std::filesystem::path dir;  // empty: the test's own working directory
  bool tty = false;           // standard output on a pseudo-terminal instead of a pipe
};

class Program {
 public:
  using Env = std::map<std::string, std::string>;

  explicit Program(const Env& env, const ProgramOptions& options = ProgramOptions()) {
    int out[2], err[2];
    if (options.tty) {
      int master, slave;
      EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
      out[0] = master, out[1] = slave;
    } else {
      EXPECT_EQ(pipe(out), 0);
    }
    EXPECT_EQ(pipe(err), 0);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      close(out[0]), close(out[1]), close(err[0]), close(err[1]);
      if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) _exit(126);
      std::vector<char*> envp;
      for (auto& e : env_text) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(TROVEXACON_BINARY), nullptr};
      execve(TROVEXACON_BINARY, argv, envp.data());
      _exit(127);
    }
    close(out[1]), close(err[1]);
    out_ = out[0], err_ = err[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_), close(err_);
  }

  void Signal(int sig) { kill(pid_, sig); }

  // The exit status (128 + the signal for a killed program) within `limit`, or nullopt
  // while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      Drain();
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        Drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // Everything the program wrote so far.
  const std::string& out() {
    Drain();
    return out_text_;
  }
  const std::string& err() {
    Drain();
    return err_text_;
  }
  // What the program wrote since the last Take of the same stream.
  std::string TakeOut() { return Take(out(), out_taken_); }
  std::string TakeErr() { return Take(err(), err_taken_); }

 private:
  static std::string Take(const std::string& text, size_t& taken) {
    std::string rest = text.substr(taken);
    taken = text.size();
    return rest;
  }
  void Drain() {
    char buf[4096];
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) out_text_.append(buf, size_t(n));
    for (ssize_t n; (n = read(err_, buf, sizeof buf)) > 0;) err_text_.append(buf, size_t(n));
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string out_text_, err_text_;
  size_t out_taken_ = 0, err_taken_ = 0;
};

}  // namespace service::testing
