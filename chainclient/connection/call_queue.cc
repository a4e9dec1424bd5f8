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
  while (cq_.Next(&tag, &ok)) {
    batch_end = &deferred;
    static_cast<Tag*>(tag)->Complete(ok);
    // What has also ended by now joins the batch; a deadline in the past never waits.
    for (int n = 1; n < kBatch; ++n) {
      if (cq_.AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC)) !=
          grpc::CompletionQueue::GOT_EVENT) {
        break;
      }
      static_cast<Tag*>(tag)->Complete(ok);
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
