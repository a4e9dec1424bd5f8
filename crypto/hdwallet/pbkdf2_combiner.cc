#include "crypto/hdwallet/pbkdf2_combiner.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>

#include "common/log.h"
#include "crypto/hdwallet/pbkdf2.h"

namespace crypto::hdwallet {
namespace {

constexpr size_t kMaxLanes = 8;

size_t CpusOfThisProcess() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace

// One derivation, on its caller's stack for as long as the caller waits.
struct Pbkdf2Combiner::Waiter {
  enum class State { kWaiting, kLead, kDone };
  Pbkdf2Job job;
  State state = State::kWaiting;
  std::condition_variable wake;
  // Set when the waiter leads: the derivations it computes, itself first.
  Waiter* group[kMaxLanes];
  size_t group_size = 0;
};

Pbkdf2Combiner::Pbkdf2Combiner(LaneKind kind, size_t solo, size_t min_batch, ScalarFn scalar)
    : solo_(solo != 0 ? solo : CpusOfThisProcess()), scalar_(std::move(scalar)) {
  if (!scalar_) scalar_ = Pbkdf2HmacSha512;
  // Without an engine for the kind (CPU lacking the instructions), scalar only.
  auto engine = LaneEngine::Make(kind);
  kind_ = engine ? kind : LaneKind::kScalar;
  lanes_ = engine ? engine->lanes() : 1;
  min_batch_ = min_batch != 0 ? min_batch : LaneBreakEven(kind_);
  if (engine) idle_engines_.push_back(std::move(engine));
  pending_.reserve(kMaxLanes);
}

Pbkdf2Combiner::~Pbkdf2Combiner() = default;

Pbkdf2Combiner::Stats Pbkdf2Combiner::stats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.waiting = pending_.size();
  return s;
}

void Pbkdf2Combiner::Derive(std::string_view password, std::string_view salt, uint32_t iterations,
                            std::span<uint8_t> out) {
  if (lanes_ <= 1 || out.size() > 64) {
    scalar_(password, salt, iterations, out);
    if (lanes_ > 1) {
      std::lock_guard lock(mu_);
      ++stats_.scalar;
    }
    return;
  }
  Waiter self;
  self.job = {password, salt, iterations, out};
  std::unique_lock lock(mu_);
  if (pending_.size() + 1 >= lanes_) {
    // This arrival fills the lanes: it takes the oldest waiters with it.
    self.group[0] = &self;
    self.group_size = 1;
    const size_t take = lanes_ - 1;
    for (size_t i = 0; i < take; ++i) self.group[self.group_size++] = pending_[i];
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    ++running_;
  } else if (running_ < solo_) {
    // A CPU without a derivation: the scalar loop, at once.
    self.group[0] = &self;
    self.group_size = 1;
    ++running_;
  } else {
    pending_.push_back(&self);
    self.wake.wait(lock, [&] { return self.state != Waiter::State::kWaiting; });
    if (self.state == Waiter::State::kDone) return;
  }
  lock.unlock();
  const bool batched = RunGroup(self.group, self.group_size);
  Finish(&self, self.group, self.group_size, batched);
}

bool Pbkdf2Combiner::RunGroup(Waiter* const* group, size_t n) {
  if (n > 1) {
    if (auto engine = TakeEngine()) {
      Pbkdf2Job jobs[kMaxLanes];
      for (size_t i = 0; i < n; ++i) jobs[i] = group[i]->job;
      engine->Run({jobs, n});
      ReturnEngine(std::move(engine));
      return true;
    }
  }
  // A lone derivation, or no engine to be had (no memory): one by one.
  for (size_t i = 0; i < n; ++i) {
    const Pbkdf2Job& j = group[i]->job;
    scalar_(j.password, j.salt, j.iterations, j.out);
  }
  return false;
}

void Pbkdf2Combiner::Finish(Waiter* self, Waiter* const* group, size_t n, bool batched) {
  std::lock_guard lock(mu_);
  --running_;
  if (batched) {
    ++stats_.batches;
    stats_.batched += n;
  } else {
    stats_.scalar += n;
  }
  // Each waiter's condition variable is signalled under the lock: the waiter
  // cannot return, and drop it, before the lock is free again.
  for (size_t i = 0; i < n; ++i) {
    if (group[i] == self) continue;
    group[i]->state = Waiter::State::kDone;
    group[i]->wake.notify_one();
  }
  if (running_ < solo_ && !pending_.empty()) HandOverLocked();
}

void Pbkdf2Combiner::HandOverLocked() {
  if (pending_.size() >= min_batch_ && pending_.size() > 1) {
    Waiter* lead = pending_.front();
    lead->group_size = 0;
    for (Waiter* w : pending_) lead->group[lead->group_size++] = w;
    lead->state = Waiter::State::kLead;
    ++running_;
    lead->wake.notify_one();
    pending_.clear();
    return;
  }
  // Too few to pay for the lanes: the oldest take the free CPUs, one each, on
  // the scalar loop; the rest keep waiting for company or the next free CPU.
  size_t n = 0;
  while (n < pending_.size() && running_ < solo_) {
    Waiter* w = pending_[n++];
    w->group[0] = w;
    w->group_size = 1;
    w->state = Waiter::State::kLead;
    ++running_;
    w->wake.notify_one();
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
}

std::unique_ptr<LaneEngine> Pbkdf2Combiner::TakeEngine() {
  {
    std::lock_guard lock(mu_);
    if (!idle_engines_.empty()) {
      auto engine = std::move(idle_engines_.back());
      idle_engines_.pop_back();
      return engine;
    }
  }
  return LaneEngine::Make(kind_);
}

void Pbkdf2Combiner::ReturnEngine(std::unique_ptr<LaneEngine> engine) {
  std::lock_guard lock(mu_);
  idle_engines_.push_back(std::move(engine));
}

LaneKind LaneKindFromEnvironment() {
  const char* setting = std::getenv("TROVEXACON_PBKDF2_LANES");
  const CpuFeatures cpu = DetectCpuFeatures();
  auto kind = ChooseLaneKind(cpu, setting == nullptr ? "" : setting);
  if (kind) return *kind;
  common::LogLine(kind.error().message());
  return *ChooseLaneKind(cpu, "");
}

Pbkdf2Combiner& SharedPbkdf2Combiner() {
  // Never destroyed: derivations may still run while the process exits.
  static Pbkdf2Combiner* combiner = new Pbkdf2Combiner(LaneKindFromEnvironment());
  return *combiner;
}

void Pbkdf2HmacSha512Combined(std::string_view password, std::string_view salt, uint32_t iterations,
                              std::span<uint8_t> out) {
  SharedPbkdf2Combiner().Derive(password, salt, iterations, out);
}

}  // namespace crypto::hdwallet
