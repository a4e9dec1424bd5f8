// Combines PBKDF2-HMAC-SHA-512 derivations that threads request at the same
// time into one run over the SIMD lanes of a LaneEngine.
//
// While fewer derivations run than the process has CPUs (`solo`), a new one
// runs the scalar loop at once: a lone request pays nothing for the lanes, and
// spare CPUs are not left idle. Once every CPU is deriving, a new one waits;
// the arrival that fills the lanes takes the waiting ones, runs them together
// with its own and wakes them. When a running derivation ends and leaves a CPU
// free while some still wait, it hands them over: all as one batch when there
// are enough of them to pay for the lanes, else the oldest take the free CPUs,
// each on the scalar loop, and the rest wait on. No timers: only arrivals and
// endings move the queue.
// Engines (one library manager each, not thread-safe) are pooled: a batch
// takes one and gives it back. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/hdwallet/pbkdf2_lanes.h"

namespace crypto::hdwallet {

class Pbkdf2Combiner {
 public:
  using ScalarFn =
      std::function<void(std::string_view, std::string_view, uint32_t, std::span<uint8_t>)>;
  struct Stats {
    uint64_t scalar = 0;   // derivations run by the scalar loop
    uint64_t batches = 0;  // runs over the lanes
    uint64_t batched = 0;  // derivations computed in those runs
    size_t waiting = 0;    // derivations waiting right now
  };

  // `solo`: derivations that may run at once on the scalar loop before new
  // ones wait for company (0: the CPUs the process may run on).
  // `min_batch`: waiting derivations handed over run as a batch when at least
  // this many (0: the measured break-even of the kind).
  // `scalar`: the scalar loop (null: Pbkdf2HmacSha512; tests put in one that
  // holds a derivation in flight).
  explicit Pbkdf2Combiner(LaneKind kind, size_t solo = 0, size_t min_batch = 0,
                          ScalarFn scalar = nullptr);
  ~Pbkdf2Combiner();
  Pbkdf2Combiner(const Pbkdf2Combiner&) = delete;
  Pbkdf2Combiner& operator=(const Pbkdf2Combiner&) = delete;

  // The kind in use: kScalar when asked for, or when the CPU lacks the asked
  // kind's instructions.
  LaneKind kind() const { return kind_; }
  size_t lanes() const { return lanes_; }
  size_t solo() const { return solo_; }
  size_t min_batch() const { return min_batch_; }
  Stats stats() const;

  // out = PBKDF2-HMAC-SHA-512(password, salt, iterations), iterations at least 1.
  // Outputs longer than one 64-byte block run the scalar loop.
  void Derive(std::string_view password, std::string_view salt, uint32_t iterations,
              std::span<uint8_t> out);

 private:
  struct Waiter;
  // Computes the group; true when it ran as one batch over the lanes.
  bool RunGroup(Waiter* const* group, size_t n);
  void Finish(Waiter* self, Waiter* const* group, size_t n, bool batched);
  void HandOverLocked();
  std::unique_ptr<LaneEngine> TakeEngine();
  void ReturnEngine(std::unique_ptr<LaneEngine> engine);

  LaneKind kind_;
  size_t lanes_;
  size_t solo_;
  size_t min_batch_;
  ScalarFn scalar_;

  mutable std::mutex mu_;
  size_t running_ = 0;            // threads computing derivations (a batch counts once)
  std::vector<Waiter*> pending_;  // oldest first; never more than lanes_ - 1
  std::vector<std::unique_ptr<LaneEngine>> idle_engines_;
  Stats stats_;
};

// The kind from the CPU and TROVEXACON_PBKDF2_LANES (see ChooseLaneKind); an
// unknown value is reported on standard error and the CPU decides.
LaneKind LaneKindFromEnvironment();

// The process's combiner, made at first use with LaneKindFromEnvironment().
Pbkdf2Combiner& SharedPbkdf2Combiner();

// PBKDF2-HMAC-SHA-512 through the process's combiner; the same result as
// Pbkdf2HmacSha512.
void Pbkdf2HmacSha512Combined(std::string_view password, std::string_view salt, uint32_t iterations,
                              std::span<uint8_t> out);

}  // namespace crypto::hdwallet
