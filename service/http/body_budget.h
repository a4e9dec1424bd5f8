// One budget on the memory that request bodies hold, shared by all connections of a
// server. A request takes its share piece by piece as its body grows and gives all of it
// back when it ends; a request that cannot get the next piece is refused. When the last
// share comes back after a burst, the freed memory is handed back to the system.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace service {

class BodyBudget {
 public:
  // `on_drained` runs (on the returning thread) when the budget is whole again after at
  // least `drain_threshold` bytes had been taken since the last time it ran.
  explicit BodyBudget(size_t total, std::function<void()> on_drained = {},
                      size_t drain_threshold = size_t{16} << 20);

  bool TryTake(size_t bytes);
  void Give(size_t bytes);
  size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  size_t total() const { return total_; }

 private:
  const size_t total_;
  std::function<void()> on_drained_;
  const size_t drain_threshold_;
  std::atomic<size_t> in_use_{0};
  std::atomic<size_t> taken_since_drain_{0};
};

// One request's share; gives everything back when destroyed. Used by one thread.
class BodyShare {
 public:
  explicit BodyShare(BodyBudget* budget) : budget_(budget) {}
  ~BodyShare() { Release(held_); }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  // False, taking nothing, when the budget cannot give `bytes` more.
  bool Grow(size_t bytes);
  void Release(size_t bytes);
  size_t held() const { return held_; }

 private:
  BodyBudget* budget_;  // nullptr: unlimited
  size_t held_ = 0;
};

// Makes the allocator hand large freed blocks back to the system: buffers of request
// bodies are mapped and unmapped on their own instead of staying in a heap that only
// grows. Call once at start, before other threads run. Under jemalloc, which does that by
// itself, it does nothing.
void ConfigureAllocatorForBodies();
// Returns freed heap memory of every arena to the system.
void ReturnFreedMemory();

}  // namespace service
