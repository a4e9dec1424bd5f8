/*
 * Keeps one process-wide atomic listener pointer and passes each count on synchronously, in the
 * calling thread.
 */
#include "common/counters.h"

#include <atomic>

namespace common {
namespace {

std::atomic<CounterListener*>& Installed() {
  static std::atomic<CounterListener*> listener{nullptr};
  return listener;
}

}  // namespace

void InstallCounterListener(CounterListener* listener) {
  // Release pairs with the acquire loads below: a thread that sees the pointer also sees the
  // writes that built the listener.
  Installed().store(listener, std::memory_order_release);
}

void CountChainCall(std::string_view method, int code) {
  if (auto* l = Installed().load(std::memory_order_acquire)) l->ChainCall(method, code);
}

void CountAccountDerivation(bool ok) {
  if (auto* l = Installed().load(std::memory_order_acquire)) l->AccountDerivation(ok);
}

void CountBoundRefusal(std::string_view bound) {
  if (auto* l = Installed().load(std::memory_order_acquire)) l->BoundRefusal(bound);
}

}  // namespace common
