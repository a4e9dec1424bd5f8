#include "chainclient/connection/call_queue.h"

#include <pthread.h>

namespace chainclient {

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
  while (cq_.Next(&tag, &ok)) static_cast<Tag*>(tag)->Complete(ok);
}

CallQueue& SharedCallQueue() {
  static CallQueue* queue = new CallQueue();
  return *queue;
}

}  // namespace chainclient
