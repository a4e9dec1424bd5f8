#include "service/http/body_budget.h"

#include <malloc.h>

#include "common/secret.h"

// jemalloc's control interface: defined when the program allocates through jemalloc (the
// build links it into the service program), null otherwise.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp,
                       size_t newlen) __attribute__((weak));

namespace service {

BodyBudget::BodyBudget(size_t total, std::function<void()> on_drained, size_t drain_threshold)
    : total_(total), on_drained_(std::move(on_drained)), drain_threshold_(drain_threshold) {}

bool BodyBudget::TryTake(size_t bytes) {
  size_t cur = in_use_.load(std::memory_order_relaxed);
  do {
    if (bytes > total_ - cur) return false;
  } while (!in_use_.compare_exchange_weak(cur, cur + bytes, std::memory_order_relaxed));
  taken_since_drain_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void BodyBudget::Give(size_t bytes) {
  if (bytes == 0) return;
  size_t before = in_use_.fetch_sub(bytes, std::memory_order_relaxed);
  if (before != bytes || !on_drained_) return;
  // Only one of the threads that see the budget whole runs the hook, and only after a
  // burst worth handing back.
  size_t taken = taken_since_drain_.load(std::memory_order_relaxed);
  if (taken < drain_threshold_) return;
  if (!taken_since_drain_.compare_exchange_strong(taken, 0, std::memory_order_relaxed)) return;
  on_drained_();
}

bool BodyShare::Grow(size_t bytes) {
  if (budget_ != nullptr && !budget_->TryTake(bytes)) return false;
  held_ += bytes;
  return true;
}

void BodyShare::Release(size_t bytes) {
  if (bytes > held_) bytes = held_;
  held_ -= bytes;
  if (budget_ != nullptr) budget_->Give(bytes);
}

void ConfigureAllocatorForBodies() {
  // jemalloc maps large blocks on their own and gives freed pages back over time by itself;
  // these settings are glibc's.
  if (mallctl != nullptr) return;
  // glibc raises its mapping threshold to the size of each large block freed, so after
  // the first large body every later one comes from the heap, whose freed memory stays
  // with the process. A fixed threshold keeps large blocks mapped. The free top of a
  // thread's heap is given back only on a free that leaves more than the trim threshold
  // (malloc_trim does not reach it), so that threshold is kept at glibc's usual value:
  // with many threads each heap may otherwise keep that much.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
  // Each heap keeps some freed memory that malloc_trim cannot return; glibc makes up to
  // eight heaps per core for as many threads (loops, the crypto pool, gRPC's). Eight in all
  // keep the remainder after a burst small (measured: a burst of 48 large bodies left 6% instead of 34%), and
  // each thread's own cache still serves its small blocks without a lock.
  mallopt(M_ARENA_MAX, 8);
}

void ReturnFreedMemory() {
  if (mallctl != nullptr) {
    // "arena.<MALLCTL_ARENAS_ALL>.purge": every arena's unused pages, at once rather than
    // over jemalloc's decay time.
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  } else {
    malloc_trim(0);
  }
  common::secret_arena::GiveBack();
}

}  // namespace service
