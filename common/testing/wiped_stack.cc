#include "common/testing/wiped_stack.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdlib>

namespace common::testing {
namespace {

// Room for deep crypto call chains; only the pages touched become resident.
constexpr std::size_t kStackSize = 8 << 20;

void* Trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

void RunOnWipedStack(const std::function<void()>& work) {
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) std::abort();
  pthread_attr_t attr;
  pthread_t thread;
  // A stack given with pthread_attr_setstack is the caller's: glibc neither caches nor
  // frees it, and keeps the thread's TLS inside it, so the unmapping below takes all.
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstack(&attr, stack, kStackSize) != 0 ||
      pthread_create(&thread, &attr, Trampoline, const_cast<std::function<void()>*>(&work)) != 0 ||
      pthread_join(thread, nullptr) != 0) {
    std::abort();
  }
  pthread_attr_destroy(&attr);
  // Unmapped pages read as zeros if the range is ever mapped again.
  ::munmap(stack, kStackSize);
}

}  // namespace common::testing
