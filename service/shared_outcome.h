// An outcome that the first caller to ask for it starts making, that the callers arriving while
// it is being made wait for without blocking a thread, and that is kept for every later call
// once made (unless the keep rule refuses it: then the callers that waited get it, and the next
// call starts making it again). Kept() is the fast path: a load, no lock, no shared count.
// Thread-safe. The outcome is made at most once at a time.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace service {

template <class T>
class SharedOutcome {
 public:
  using Outcome = std::shared_ptr<const T>;
  // Starts making the outcome; calls its argument once, on any thread, with what it made.
  using Make = std::function<void(std::function<void(Outcome)>)>;
  using Waiter = std::function<void(Outcome)>;
  using Keep = std::function<bool(const T&)>;

  explicit SharedOutcome(Keep keep = nullptr) : keep_(std::move(keep)) {}
  ~SharedOutcome() { delete kept_.load(); }
  SharedOutcome(const SharedOutcome&) = delete;
  SharedOutcome& operator=(const SharedOutcome&) = delete;

  // The kept outcome, or null while there is none. The kept outcome lives as long as this
  // object, so the pointer handed out owns nothing: copying it touches no shared count (which
  // every loop thread would otherwise bounce between their caches on every call).
  Outcome Kept() const {
    const Outcome* kept = kept_.load(std::memory_order_acquire);
    return kept != nullptr ? Outcome(Outcome(), kept->get()) : nullptr;
  }

  // Hands the outcome to `waiter`: at once, on this thread, when it is kept; else when it is
  // made, on the thread that made it (starting `make` when nobody is making it yet).
  void Get(const Make& make, Waiter waiter) {
    {
      std::unique_lock lock(mu_);
      if (const Outcome* kept = kept_.load(std::memory_order_acquire)) {
        Outcome outcome = *kept;
        lock.unlock();
        waiter(std::move(outcome));
        return;
      }
      waiting_.push_back(std::move(waiter));
      if (making_) return;
      making_ = true;
    }
    make([this](Outcome made) { Made(std::move(made)); });
  }

 private:
  void Made(Outcome made) {
    std::vector<Waiter> waiting;
    {
      std::lock_guard lock(mu_);
      making_ = false;
      waiting.swap(waiting_);
      if (!keep_ || keep_(*made)) kept_.store(new Outcome(made), std::memory_order_release);
    }
    for (auto& waiter : waiting) waiter(made);
  }

  Keep keep_;
  std::mutex mu_;
  std::atomic<const Outcome*> kept_{nullptr};
  bool making_ = false;
  std::vector<Waiter> waiting_;
};

}  // namespace service
