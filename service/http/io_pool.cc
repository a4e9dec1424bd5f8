/*
 * Runs a set of io_contexts with one thread for each, and tells callers which loop they are on.
 * The constructor builds the loops, Start gives them threads, and Stop, also run by the
 * destructor, ends them. OnLoop compares thread ids, while ThisLoop reads a thread-local pointer
 * set as a loop's thread begins.
 */
#include "service/http/io_pool.h"

#include <sched.h>

#include <system_error>

namespace service {

namespace {
thread_local boost::asio::io_context* this_loop = nullptr;
}  // namespace

boost::asio::io_context* IoPool::ThisLoop() { return this_loop; }

size_t IoPool::AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

IoPool::IoPool(size_t loops) {
  if (loops == 0) loops = AffinityCpus();
  for (size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
}

IoPool::~IoPool() { Stop(); }

bool IoPool::Start() {
  if (!threads_.empty()) return true;
  try {
    for (auto& loop : loops_) {
      // The pointer is captured by value; it stays good because the Loop sits on the heap behind a
      // unique_ptr.
      threads_.emplace_back([io = &loop->io] {
        this_loop = io;
        // Nothing may end the process from a loop: a handler that throws is dropped.
        while (true) {
          try {
            io->run();
            return;
          } catch (...) {
          }
        }
      });
    }
  } catch (const std::system_error&) {
    Stop();
    return false;
  }
  return true;
}

void IoPool::Stop() {
  // All loops are told to stop before the first join.
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (t.get_id() == self) {
      t.detach();  // a loop that ends its own server cannot wait for itself
    } else if (t.joinable()) {
      t.join();
    }
  }
  // Destroying a joinable std::thread calls std::terminate, so the threads are joined or detached
  // first.
  threads_.clear();
}

bool IoPool::OnLoop() const {
  const auto self = std::this_thread::get_id();
  for (const auto& t : threads_) {
    if (t.get_id() == self) return true;
  }
  return false;
}

}  // namespace service
