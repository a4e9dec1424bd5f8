// Test support: an off-loop runner with a worker thread of its own, installed for as long as
// it lives. While held, the tasks it is given wait in its queue (a test can then show what
// the loops do meanwhile); released, its worker runs them in order. Test-only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "service/http/off_loop.h"

namespace service::testing {

class TestOffLoopRunner {
 public:
  explicit TestOffLoopRunner(bool held = false) : held_(held), worker_([this] { Work(); }) {
    SetOffLoopRunner([this](std::function<void()> task) {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
      ++given_;
      changed_.notify_all();
    });
  }
  ~TestOffLoopRunner() {
    SetOffLoopRunner(nullptr);
    {
      std::lock_guard lock(mu_);
      held_ = false;
      stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }
  TestOffLoopRunner(const TestOffLoopRunner&) = delete;
  TestOffLoopRunner& operator=(const TestOffLoopRunner&) = delete;

  // Waits (up to a minute, so that a fault fails the test instead of hanging it) until at
  // least `n` tasks have been given; false when they were not.
  bool WaitForTasks(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return given_ >= n; });
  }
  // Lets the worker run what waits and every later task.
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // Tasks run so far.
  size_t ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || (!held_ && !queue_.empty()); });
      if (queue_.empty()) return;  // stopping with nothing left
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      ++ran_;
    }
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool held_;
  bool stopping_ = false;
  size_t given_ = 0;
  size_t ran_ = 0;
  std::thread worker_;
};

}  // namespace service::testing
