#include "chainclient/connection/call_queue.h"

#include <pthread.h>

namespace chainclient {
namespace {

// What the completions of the batch the queue's thread is running deferred; null on any other
// thread.
thread_local std::vector<void (*)()>* batch_end = nullptr;

}  // namespace

CallQueue::CallQueue() : thread_([this] { Drain(); }) {}

CallQueue::~CallQueue() {
  cq_.Shutdown();
  thread_.join();
}

void CallQueue::Drain() {
  // Named so that a per-thread view (top -H) tells the queue's thread from the others.
  pthread_setname_np(pthread_self(), "call-queue");
  void* tag = nullptr;
  bool ok = false;
  std::vector<void (*)()> deferred;
  // Whether batches grow, from the last try to extend one. Each try costs a poll of the queue,
  // so while the last try found nothing only every kProbeEvery-th batch tries: a lone call
  // rarely pays for it, and a busy moment is found again within a few completions.
  constexpr int kProbeEvery = 8;
  bool growing = true;
  int since_try = 0;
  while (cq_.Next(&tag, &ok)) {
    batch_end = &deferred;
    static_cast<Tag*>(tag)->Complete(ok);
    if (growing || ++since_try == kProbeEvery) {
      since_try = 0;
      // What has also ended by now joins the batch; a deadline in the past never waits.
      int n = 1;
      for (; n < kBatch; ++n) {
        if (cq_.AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC)) !=
            grpc::CompletionQueue::GOT_EVENT) {
          break;
        }
        static_cast<Tag*>(tag)->Complete(ok);
      }
      growing = n > 1;
    }
    batch_end = nullptr;
    for (auto flush : deferred) flush();
    deferred.clear();
  }
}

bool CallQueue::DeferToBatchEnd(void (*flush)()) {
  if (batch_end == nullptr) return false;
  for (auto f : *batch_end) {
    if (f == flush) return true;
  }
  batch_end->push_back(flush);
  return true;
}

CallQueue& SharedCallQueue() {
  static CallQueue* queue = new CallQueue();
  return *queue;
}

}  // namespace chainclient
