// The process's crypto pool: one worker per CPU of the affinity mask and one
// queue, for PBKDF2-HMAC-SHA-512 derivations and other CPU-heavy work (key
// from a seed, key from its JSON text, signing).
//
// A worker that is free takes what is queued. While derivations wait that do
// not fill the lanes, it takes a queued task first (a derivation is passed over
// so a few times per lane at most), so that under load the derivations of the
// requests behind the task can join them. Then, when at least the break-even of
// the lane engine's kind (and more than one) derivations wait, it takes as many
// as fill the lanes, oldest first, and runs them as one batch; otherwise it
// takes the oldest item alone, and a lone derivation runs the scalar loop; but
// while another worker is deriving, a free worker leaves derivations short of
// the lanes queued for that worker to take when it is free, or for the lanes to
// fill (a derivation that is alone, with no other worker deriving, runs at once).
// No timers: only arrivals and free workers move the queue. Tasks and
// derivations share the queue in arrival order.
// Workers start as work finds none free, up to their number, so that a process that derives
// once holds one worker, not one per CPU. Each worker owns its lane engine (one library
// manager, not thread-safe), made at its first batch.
// Thread-safe. The callers' bounds (the connection cap) bound the queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/hdwallet/pbkdf2_lanes.h"

namespace crypto::hdwallet {

class DerivePool {
 public:
  using ScalarFn =
      std::function<void(std::string_view, std::string_view, uint32_t, std::span<uint8_t>)>;
  using Task = std::function<void()>;
  struct Stats {
    uint64_t scalar = 0;   // derivations run by the scalar loop
    uint64_t batches = 0;  // runs over the lanes
    uint64_t batched = 0;  // derivations computed in those runs
    uint64_t tasks = 0;    // tasks run
    size_t queued = 0;     // derivations queued right now, not yet taken
    size_t idle = 0;       // workers waiting for work right now
    // runs over the lanes by the derivations they computed (index 2 to the lanes)
    uint64_t batch_sizes[9] = {};
  };

  // `workers`: the most threads (0: the CPUs the process may run on).
  // `min_batch`: queued derivations a worker takes as one batch when at least
  // this many wait (0: the measured break-even of the kind).
  // `scalar`: the scalar loop (null: Pbkdf2HmacSha512; tests put in one that
  // holds a derivation in flight).
  explicit DerivePool(LaneKind kind, size_t workers = 0, size_t min_batch = 0,
                      ScalarFn scalar = nullptr);
  // Runs what is queued, then joins the workers.
  ~DerivePool();
  DerivePool(const DerivePool&) = delete;
  DerivePool& operator=(const DerivePool&) = delete;

  // The kind in use: kScalar when asked for, or when the CPU lacks the asked
  // kind's instructions.
  LaneKind kind() const { return kind_; }
  size_t lanes() const { return lanes_; }
  size_t workers() const { return max_workers_; }
  size_t min_batch() const { return min_batch_; }
  Stats stats() const;

  // Queues one derivation: job.out = PBKDF2-HMAC-SHA-512(job.password,
  // job.salt, job.iterations). `done` then runs on the worker. What the job's
  // views point to must live until `done` has begun. Outputs longer than one
  // 64-byte block run the scalar loop.
  void Submit(const Pbkdf2Job& job, Task done);
  // Queues `task` to run on a worker.
  void Post(Task task);
  // Submits and waits for the result. Called on one of this pool's workers
  // (a task that derives) it runs the scalar loop on the spot, so that a
  // full pool cannot wait on itself.
  void Derive(std::string_view password, std::string_view salt, uint32_t iterations,
              std::span<uint8_t> out);
  // True on a worker thread of this pool.
  bool OnWorker() const;

 private:
  struct Item {
    Pbkdf2Job job;  // iterations 0: a task
    Task done;
  };
  void Work();
  void Enqueue(Item item);
  // Takes the oldest item, or a batch of derivations; false once stopping
  // with nothing left.
  bool Take(std::vector<Item>& taken);

  LaneKind kind_;
  size_t lanes_;
  size_t min_batch_;
  ScalarFn scalar_;

  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<Item> queue_;
  size_t queued_derivations_ = 0;  // batchable derivations in queue_
  size_t passed_over_ = 0;         // tasks taken ahead of the oldest of them
  size_t deriving_ = 0;            // workers running derivations (alone or in lanes)
  bool stopping_ = false;
  Stats stats_;
  size_t max_workers_;
  std::vector<std::thread> threads_;
  size_t waiting_ = 0;       // workers waiting for work
  size_t pending_wakes_ = 0;  // of those, the ones already woken for queued work
};

// The kind from the CPU and TROVEXACON_PBKDF2_LANES (see ChooseLaneKind); an
// unknown value is reported on standard error and the CPU decides.
LaneKind LaneKindFromEnvironment();

// TROVEXACON_CRYPTO_WORKERS: the most workers of the process's pool (default,
// unset or 0: one per CPU of the affinity mask); another value is reported on
// standard error and the default holds.
size_t WorkersFromEnvironment();

// The process's pool, made at first use with LaneKindFromEnvironment() and
// WorkersFromEnvironment().
DerivePool& SharedDerivePool();

// PBKDF2-HMAC-SHA-512 through the process's pool, waiting for the result; the
// same result as Pbkdf2HmacSha512.
void Pbkdf2HmacSha512Pooled(std::string_view password, std::string_view salt, uint32_t iterations,
                            std::span<uint8_t> out);

}  // namespace crypto::hdwallet
