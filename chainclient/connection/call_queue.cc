#include "chainclient/connection/call_queue.h"

namespace chainclient {

CallQueue::CallQueue() : thread_([this] { Drain(); }) {}

CallQueue::~CallQueue() {
  cq_.Shutdown();
  thread_.join();
}

void CallQueue::Drain() {
  void* tag = nullptr;
  bool ok = false;
  while (cq_.Next(&tag, &ok)) static_cast<Tag*>(tag)->Complete(ok);
}

CallQueue& SharedCallQueue() {
  static CallQueue* queue = new CallQueue();
  return *queue;
}

}  // namespace chainclient
