// The completion queue of the asynchronous node and endorser calls, and the one thread that
// drains it. A call starts on its caller's thread and is tagged on this queue; when it ends,
// the queue's thread runs the call's completion, which hands the outcome to the caller's own
// executor (the service posts it to the event loop that started the call). One thread and one
// queue for the process: every completion of a busy moment is read in one wake-up, and no
// other thread touches the queue. The completions read in one wake-up run as a batch (up to
// kBatch), after which what they deferred to the batch's end runs: a caller's executor can so
// be handed all of a batch's outcomes for it at once, with one wake-up of its thread.
// Thread-safe. Completions run one at a time on the queue's thread and must be short.
#pragma once

#include <grpcpp/completion_queue.h>

#include <thread>
#include <vector>

namespace chainclient {

class CallQueue {
 public:
  // What the queue's thread runs when a tagged operation ends; it owns itself (a completion
  // deletes what it no longer needs).
  class Tag {
   public:
    virtual void Complete(bool ok) = 0;

   protected:
    ~Tag() = default;
  };

  CallQueue();
  // Shuts the queue down, waits for every call started on it to end and its completion to
  // run, then joins the thread.
  ~CallQueue();
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  grpc::CompletionQueue* cq() { return &cq_; }
  // The most completions run before what they deferred runs.
  static constexpr int kBatch = 32;
  // Called from a completion on a queue's thread: runs `flush` on that thread once the batch
  // of completions ends (once per batch, however many completions ask), and returns true.
  // Elsewhere returns false and does nothing.
  static bool DeferToBatchEnd(void (*flush)());
  // True on the queue's thread.
  bool OnQueueThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Drain();

  grpc::CompletionQueue cq_;
  std::thread thread_;
};

// The process's queue, started at first use and never stopped (calls may still end while
// the process exits).
CallQueue& SharedCallQueue();

}  // namespace chainclient
