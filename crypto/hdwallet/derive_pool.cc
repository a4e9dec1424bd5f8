#include "crypto/hdwallet/derive_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/secret.h"
#include "crypto/hdwallet/pbkdf2.h"

namespace crypto::hdwallet {
namespace {

constexpr size_t kMaxLanes = 8;
// Tasks a worker may take ahead of derivations short of the lanes, per lane: a request
// queues a few tasks beside its one derivation, so filling the lanes lets several pass.
constexpr size_t kPassesPerLane = 4;
static_assert(std::size(DerivePool::Stats{}.batch_sizes) == kMaxLanes + 1);

size_t CpusOfThisProcess() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

thread_local const DerivePool* current_pool = nullptr;

// What the work of one turn leaves on the worker's stack (spilled registers, callee frames
// of the hash and key code) would stay there until the stack is reused: a worker lives as
// long as the process. So each turn ends by wiping the stack below the worker's loop.
constexpr size_t kStackWipe = 32 << 10;

[[gnu::noinline]] void WipeStackBelow() {
  char area[kStackWipe];
  common::Wipe(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

bool IsTask(const Pbkdf2Job& job) { return job.iterations == 0; }
bool Batchable(const Pbkdf2Job& job) { return !IsTask(job) && job.out.size() <= 64; }

}  // namespace

DerivePool::DerivePool(LaneKind kind, size_t workers, size_t min_batch, ScalarFn scalar)
    : scalar_(std::move(scalar)) {
  if (!scalar_) scalar_ = Pbkdf2HmacSha512;
  // Without an engine for the kind (CPU lacking the instructions), scalar only.
  auto probe = LaneEngine::Make(kind);
  kind_ = probe ? kind : LaneKind::kScalar;
  lanes_ = probe ? std::min(probe->lanes(), kMaxLanes) : 1;
  min_batch_ = std::max<size_t>(2, min_batch != 0 ? min_batch : LaneBreakEven(kind_));
  max_workers_ = workers != 0 ? workers : CpusOfThisProcess();
  threads_.reserve(max_workers_);
}

DerivePool::~DerivePool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  // No worker starts once stopping, so the list is final here; what the workers queue
  // meanwhile (a derivation's next stage) they run themselves before they end.
  for (auto& t : threads_) t.join();
}

DerivePool::Stats DerivePool::stats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.queued = queued_derivations_;
  s.idle = waiting_;
  return s;
}

bool DerivePool::OnWorker() const { return current_pool == this; }

void DerivePool::Submit(const Pbkdf2Job& job, Task done) {
  Pbkdf2Job j = job;
  if (j.iterations == 0) j.iterations = 1;  // zero marks a task; PBKDF2 needs one round anyway
  Enqueue({j, std::move(done)});
}

void DerivePool::Post(Task task) { Enqueue({Pbkdf2Job{}, std::move(task)}); }

void DerivePool::Enqueue(Item item) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (lanes_ > 1 && Batchable(item.job)) ++queued_derivations_;
    queue_.push_back(std::move(item));
    if (waiting_ > pending_wakes_) {
      ++pending_wakes_;
      wake = true;
    } else if (threads_.size() < max_workers_ && !stopping_) {
      threads_.emplace_back([this] { Work(); });
    }
    // Else every worker is busy, and the first to be free takes what is queued.
  }
  if (wake) work_.notify_one();
}

void DerivePool::Derive(std::string_view password, std::string_view salt, uint32_t iterations,
                        std::span<uint8_t> out) {
  if (OnWorker()) {
    scalar_(password, salt, iterations, out);
    std::lock_guard lock(mu_);
    ++stats_.scalar;
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  Submit({password, salt, iterations, out}, [&] {
    // Signalled under the lock: the waiter cannot return, and drop `cv`,
    // before the lock is free again.
    std::lock_guard lock(m);
    finished = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return finished; });
}

bool DerivePool::Take(std::vector<Item>& taken) {
  std::unique_lock lock(mu_);
  // Set when this worker left the queue as it was: it waits for the next arrival, which
  // may fill the lanes, or for the queue to change.
  bool left = false;
  for (;;) {
    ++waiting_;
    if (left) {
      work_.wait(lock);
    } else {
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    }
    --waiting_;
    if (pending_wakes_ > 0) --pending_wakes_;
    left = false;
    if (queue_.empty()) {
      if (stopping_) return false;
      continue;
    }
    // Both rules below look for a task only while derivations wait.
    const auto task = queued_derivations_ == 0
                          ? queue_.end()
                          : std::find_if(queue_.begin(), queue_.end(),
                                         [](const Item& item) { return IsTask(item.job); });
    const bool may_pass = passed_over_ < lanes_ * kPassesPerLane;
    if (queued_derivations_ > 0 && queued_derivations_ < lanes_ && may_pass &&
        task != queue_.end()) {
      // Lanes left empty while a task waits: the task first, so that the derivations of the
      // requests behind it can join these. A task is short beside a derivation, and the
      // oldest derivation is passed over a bounded number of times.
      ++passed_over_;
      taken.push_back(std::move(*task));
      queue_.erase(task);
      return true;
    }
    if (queued_derivations_ >= min_batch_) {
      // Enough company to pay for the lanes: the oldest derivations, up to the lanes.
      for (auto it = queue_.begin(); it != queue_.end() && taken.size() < lanes_;) {
        if (Batchable(it->job)) {
          taken.push_back(std::move(*it));
          it = queue_.erase(it);
        } else {
          ++it;
        }
      }
      queued_derivations_ -= taken.size();
      passed_over_ = 0;
      ++deriving_;
      return true;
    }
    if (lanes_ > 1 && deriving_ > 0 && !stopping_ && task == queue_.end() && may_pass &&
        Batchable(queue_.front().job)) {
      // Derivations short of the lanes, no task waiting, and another worker deriving:
      // that worker takes the oldest when it is free, unless the lanes fill before. Running
      // it now on this worker's own scalar loop would cost the CPU of a share of a batch
      // several times over, and under load most derivations would run so, one by one. Alone
      // (no other worker deriving), a derivation still runs at once.
      left = true;
      continue;
    }
    taken.push_back(std::move(queue_.front()));
    queue_.pop_front();
    if (lanes_ > 1 && Batchable(taken.back().job)) {
      --queued_derivations_;
      passed_over_ = 0;
    }
    if (!IsTask(taken.back().job)) ++deriving_;
    return true;
  }
}

void DerivePool::Work() {
  current_pool = this;
  pthread_setname_np(pthread_self(), "crypto-pool");
  // Made at the worker's first batch: a worker that never batches holds no manager.
  std::unique_ptr<LaneEngine> engine;
  std::vector<Item> taken;
  taken.reserve(kMaxLanes);
  while (Take(taken)) {
    if (taken.size() == 1 && IsTask(taken[0].job)) {
      taken[0].done();
      std::lock_guard lock(mu_);
      ++stats_.tasks;
    } else {
      if (taken.size() > 1 && engine == nullptr) engine = LaneEngine::Make(kind_);
      const bool batch = taken.size() > 1 && engine != nullptr;
      if (batch) {
        Pbkdf2Job jobs[kMaxLanes];
        for (size_t i = 0; i < taken.size(); ++i) jobs[i] = taken[i].job;
        engine->Run({jobs, taken.size()});
      } else {
        // A lone derivation, or no engine to be had (no memory): one by one.
        for (const Item& item : taken) {
          scalar_(item.job.password, item.job.salt, item.job.iterations, item.job.out);
        }
      }
      {
        std::lock_guard lock(mu_);
        --deriving_;
        if (batch) {
          ++stats_.batches;
          stats_.batched += taken.size();
          ++stats_.batch_sizes[taken.size()];
        } else {
          stats_.scalar += taken.size();
        }
      }
      for (Item& item : taken) {
        if (item.done) item.done();
      }
    }
    taken.clear();
    WipeStackBelow();
  }
}

LaneKind LaneKindFromEnvironment() {
  const char* setting = std::getenv("TROVEXACON_PBKDF2_LANES");
  const CpuFeatures cpu = DetectCpuFeatures();
  auto kind = ChooseLaneKind(cpu, setting == nullptr ? "" : setting);
  if (kind) return *kind;
  common::LogLine(kind.error().message());
  return *ChooseLaneKind(cpu, "");
}

size_t WorkersFromEnvironment() {
  const char* setting = std::getenv("TROVEXACON_CRYPTO_WORKERS");
  if (setting == nullptr || *setting == '\0') return 0;
  size_t workers = 0;
  const std::string_view text(setting);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), workers);
  if (ec != std::errc() || end != text.data() + text.size() || workers > 1024) {
    common::LogLine("TROVEXACON_CRYPTO_WORKERS: not a number of threads up to 1024: \"" +
                    std::string(text) + "\"");
    return 0;
  }
  return workers;
}

DerivePool& SharedDerivePool() {
  // Never destroyed: derivations may still run while the process exits.
  static DerivePool* pool = new DerivePool(LaneKindFromEnvironment(), WorkersFromEnvironment());
  return *pool;
}

void Pbkdf2HmacSha512Pooled(std::string_view password, std::string_view salt, uint32_t iterations,
                            std::span<uint8_t> out) {
  SharedDerivePool().Derive(password, salt, iterations, out);
}

}  // namespace crypto::hdwallet
