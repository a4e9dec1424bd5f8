// The open connections of a server, for the connection cap and the graceful stop. A
// connection is either waiting (idle between requests, or reading a request head) or
// busy with a request. At the cap, the connection that has waited longest is evicted to
// make room, if it has waited long enough: its socket's reading side is shut, so it serves
// a request head that has already arrived and then closes. Thread-safe.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace service {

class ConnectionRegistry {
 public:
  // One connection's entry; owned by the connection's coroutine, registered from Admit
  // until Remove. The socket must stay open while registered.
  class Entry {
   public:
    explicit Entry(int fd) : fd_(fd) {}
    // Back from a request to waiting for the next one.
    void EnterWaiting();
    // False when the connection was evicted: the request just read is its last.
    bool EnterBusy();
    bool evicted() const { return phase_.load() == kEvicted; }

   private:
    friend class ConnectionRegistry;
    enum Phase { kWaiting, kBusy, kEvicted };
    int fd_;
    std::atomic<int> phase_{kWaiting};
    std::atomic<int64_t> waiting_since_{0};
    int64_t admitted_ = 0;  // under the registry's lock
    std::list<Entry*>::iterator where_;
  };

  // An admitted connection's entry and its registration, owned together: destroying or
  // releasing it takes the entry out of the registry before freeing it. It travels with the
  // connection from admission into its coroutine's frame, so that a frame destroyed before it
  // ever ran (its loop torn down first) still leaves the registry.
  class Registration {
   public:
    Registration(ConnectionRegistry& registry, std::unique_ptr<Entry> entry)
        : registry_(&registry), entry_(std::move(entry)) {}
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) = delete;
    ~Registration() { Release(); }
    Entry* entry() const { return entry_.get(); }
    void Release() {
      if (entry_ != nullptr) registry_->Remove(entry_.get());
      entry_.reset();
    }

   private:
    ConnectionRegistry* registry_;
    std::unique_ptr<Entry> entry_;
  };

  // Registers `e` unless `cap` connections (not counting evicted ones) are open and none
  // of them has waited for at least `min_wait`; at the cap, evicts the one that has waited
  // longest. A connection younger than `min_wait` is never evicted: its request may still
  // be on its way.
  bool Admit(Entry* e, size_t cap, std::chrono::milliseconds min_wait, bool* evicted_one);
  void Remove(Entry* e);
  // Wakes every connection that waits for a request, as an eviction does but without
  // marking it evicted: a stop ends them.
  void WakeWaiting();
  size_t size() const;
  // Waits until no connection is registered or `deadline` passes; returns how many are left.
  size_t WaitEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  // Evicted connections still ending may exceed the cap by this much at most.
  static constexpr size_t kEvictionSlack = 64;
  mutable std::mutex mu_;
  std::condition_variable emptied_;
  // Newest first: in the order of admission.
  std::list<Entry*> entries_;
  size_t evicted_ = 0;
};

}  // namespace service
