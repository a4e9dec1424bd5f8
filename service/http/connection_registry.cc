#include "service/http/connection_registry.h"

namespace service {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void ConnectionRegistry::Entry::EnterWaiting() {
  waiting_since_.store(NowNanos());
  int busy = kBusy;
  phase_.compare_exchange_strong(busy, kWaiting);
}

bool ConnectionRegistry::Entry::EnterBusy() {
  int waiting = kWaiting;
  return phase_.compare_exchange_strong(waiting, kBusy) || phase_.load() == kBusy;
}

bool ConnectionRegistry::Admit(Entry* e, size_t cap, std::chrono::milliseconds min_wait,
                               bool* evicted_one) {
  *evicted_one = false;
  std::lock_guard lock(mu_);
  // Taken under the lock, so that the list stays in the order of these times.
  const int64_t now = NowNanos();
  e->admitted_ = now;
  e->waiting_since_.store(now);
  if (entries_.size() - evicted_ >= cap) {
    if (entries_.size() >= cap + kEvictionSlack) return false;
    Entry* victim = nullptr;
    const int64_t cutoff =
        now - std::chrono::duration_cast<std::chrono::nanoseconds>(min_wait).count() + 1;
    int64_t oldest = cutoff;
    // Oldest first: a connection waits no longer than it is open, so the walk ends at the
    // first one admitted too recently to have waited `min_wait`. Under a flood of new
    // connections that is the first one, and a refusal costs no walk over the others.
    for (auto it = entries_.rbegin(); it != entries_.rend() && (*it)->admitted_ < cutoff; ++it) {
      Entry* c = *it;
      if (c->phase_.load() != Entry::kWaiting) continue;
      int64_t since = c->waiting_since_.load();
      if (since < oldest) {
        oldest = since;
        victim = c;
      }
    }
    int waiting = Entry::kWaiting;
    if (victim == nullptr || !victim->phase_.compare_exchange_strong(waiting, Entry::kEvicted)) {
      return false;
    }
    // Wakes the victim's wait; what it has already received can still be read.
    ::shutdown(victim->fd_, SHUT_RD);
    ++evicted_;
    *evicted_one = true;
  }
  entries_.push_front(e);
  e->where_ = entries_.begin();
  return true;
}

void ConnectionRegistry::Remove(Entry* e) {
  std::lock_guard lock(mu_);
  if (e->phase_.load() == Entry::kEvicted) --evicted_;
  entries_.erase(e->where_);
  if (entries_.empty()) emptied_.notify_all();
}

void ConnectionRegistry::WakeWaiting() {
  std::lock_guard lock(mu_);
  for (Entry* c : entries_) {
    if (c->phase_.load() == Entry::kWaiting) ::shutdown(c->fd_, SHUT_RD);
  }
}

size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t ConnectionRegistry::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  emptied_.wait_until(lock, deadline, [&] { return entries_.empty(); });
  return entries_.size();
}

}  // namespace service
