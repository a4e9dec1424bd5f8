#include "crypto/hdwallet/pbkdf2_combiner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hdwallet/pbkdf2.h"
#include "crypto/test_support.h"

namespace crypto::hdwallet {
namespace {

using test_support::Hex;

constexpr const char* kSalt = "mnemonicmaple crow at dusk!";

// The widest kind this CPU runs, or nullopt.
std::optional<LaneKind> WidestKindHere() {
  for (LaneKind k : {LaneKind::kAvx512, LaneKind::kAvx2, LaneKind::kSse}) {
    if (LaneEngine::Make(k)) return k;
  }
  return std::nullopt;
}

std::string Expected(const std::string& password, size_t len = 40) {
  std::vector<uint8_t> out(len);
  Pbkdf2HmacSha512(password, kSalt, 2048, out);
  return Hex(out);
}

// A scalar loop that holds derivations of passwords starting with "hold"
// until released (one by one, or all), so that a test can keep derivations in
// flight while others arrive.
class Gate {
 public:
  Pbkdf2Combiner::ScalarFn Scalar() {
    return [this](std::string_view p, std::string_view s, uint32_t n, std::span<uint8_t> out) {
      if (p.starts_with("hold")) {
        std::unique_lock lock(mu_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return all_ || released_.contains(std::string(p)); });
      }
      Pbkdf2HmacSha512(p, s, n, out);
    };
  }
  // Waits until `n` held derivations have entered the scalar loop in all.
  void WaitHeld(int n = 1) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return entered_ == n; });
  }
  void Release(const std::string& password) {
    std::lock_guard lock(mu_);
    released_.insert(password);
    changed_.notify_all();
  }
  void Release() {
    std::lock_guard lock(mu_);
    all_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int entered_ = 0;
  std::set<std::string> released_;
  bool all_ = false;
};

// Polls until `n` derivations wait (no time limit of its own: ctest's applies).
void WaitForWaiting(const Pbkdf2Combiner& c, size_t n) {
  while (c.stats().waiting != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct Derivation {
  std::string password;
  std::vector<uint8_t> out = std::vector<uint8_t>(40);
  std::thread thread;
  void Start(Pbkdf2Combiner& c) {
    thread = std::thread([this, &c] { c.Derive(password, kSalt, 2048, out); });
  }
};

// One derivation held in flight; lanes - 1 others arrive and wait; the next
// arrival fills the lanes and computes all of them in one batch. Then more
// wait behind the held one, and its end hands them over: as a batch when they
// reach the minimum, else each on the scalar loop.
TEST(Pbkdf2Combiner, FillingArrivalRunsTheBatchAndTheLastEndHandsOver) {
  const auto kind = WidestKindHere();
  if (!kind) GTEST_SKIP() << "this CPU runs none of the library's managers";
  for (size_t min_batch : {size_t{0}, size_t{2}}) {
    Gate gate;
    Pbkdf2Combiner c(*kind, /*solo=*/1, min_batch, gate.Scalar());
    ASSERT_EQ(c.kind(), *kind);
    const size_t lanes = c.lanes();

    Derivation held;
    held.password = "hold";
    held.Start(c);
    gate.WaitHeld();

    std::vector<Derivation> batch(lanes);
    for (size_t i = 0; i + 1 < lanes; ++i) {
      batch[i].password = "waiter " + std::to_string(i);
      batch[i].Start(c);
      WaitForWaiting(c, i + 1);  // in order, so that the oldest are taken first
    }
    batch[lanes - 1].password = "filler";
    batch[lanes - 1].Start(c);
    for (auto& d : batch) d.thread.join();
    for (auto& d : batch) EXPECT_EQ(Hex(d.out), Expected(d.password)) << d.password;
    auto s = c.stats();
    EXPECT_EQ(s.batches, 1u);
    EXPECT_EQ(s.batched, lanes);
    EXPECT_EQ(s.waiting, 0u);

    std::vector<Derivation> late(lanes - 1);
    for (size_t i = 0; i < late.size(); ++i) {
      late[i].password = "late " + std::to_string(i);
      late[i].Start(c);
      WaitForWaiting(c, i + 1);
    }
    gate.Release();
    held.thread.join();
    for (auto& d : late) d.thread.join();
    EXPECT_EQ(Hex(held.out), Expected("hold"));
    for (auto& d : late) EXPECT_EQ(Hex(d.out), Expected(d.password)) << d.password;
    s = c.stats();
    const bool as_batch = late.size() >= c.min_batch() && late.size() > 1;
    EXPECT_EQ(s.batches, as_batch ? 2u : 1u) << "min_batch " << c.min_batch();
    EXPECT_EQ(s.scalar, 1 + (as_batch ? 0 : late.size()));
  }
}

// With two CPUs' worth of solo runs, a second derivation runs at once beside a
// held one; only a third finds every slot busy and waits.
TEST(Pbkdf2Combiner, DerivationsRunAtOnceWhileSoloSlotsAreFree) {
  const auto kind = WidestKindHere();
  if (!kind) GTEST_SKIP() << "this CPU runs none of the library's managers";
  Gate gate;
  Pbkdf2Combiner c(*kind, /*solo=*/2, /*min_batch=*/0, gate.Scalar());
  Derivation first, second, third;
  first.password = "hold 1";
  second.password = "hold 2";
  third.password = "third";
  first.Start(c);
  gate.WaitHeld(1);
  second.Start(c);
  gate.WaitHeld(2);  // both inside the scalar loop at the same time
  EXPECT_EQ(c.stats().waiting, 0u);
  third.Start(c);
  WaitForWaiting(c, 1);
  gate.Release();
  for (Derivation* d : {&first, &second, &third}) {
    d->thread.join();
    EXPECT_EQ(Hex(d->out), Expected(d->password)) << d->password;
  }
  EXPECT_EQ(c.stats().scalar, 3u);
}

// Waiting derivations too few for a batch are handed over only as CPUs free
// up: with one CPU, the second waiter still waits while the first runs.
TEST(Pbkdf2Combiner, HandOverTakesOnlyTheFreeCpus) {
  const auto kind = WidestKindHere();
  if (!kind || LaneCount(*kind) < 3) GTEST_SKIP() << "needs three lanes or more";
  Gate gate;
  // A minimum above the lanes: hand-overs never batch.
  Pbkdf2Combiner c(*kind, /*solo=*/1, /*min_batch=*/LaneCount(*kind) + 1, gate.Scalar());
  Derivation a, b, d;
  a.password = "hold a";
  b.password = "hold b";
  d.password = "plain d";
  a.Start(c);
  gate.WaitHeld(1);
  b.Start(c);
  WaitForWaiting(c, 1);
  d.Start(c);
  WaitForWaiting(c, 2);
  gate.Release("hold a");
  a.thread.join();
  gate.WaitHeld(2);                  // b took the one free CPU...
  EXPECT_EQ(c.stats().waiting, 1u);  // ...and d still waits
  gate.Release("hold b");
  b.thread.join();
  d.thread.join();
  for (Derivation* x : {&a, &b, &d}) EXPECT_EQ(Hex(x->out), Expected(x->password)) << x->password;
  EXPECT_EQ(c.stats().scalar, 3u);
  EXPECT_EQ(c.stats().batches, 0u);
}

// A lone derivation runs the scalar loop at once and leaves nothing behind.
TEST(Pbkdf2Combiner, LoneDerivationRunsTheScalarLoop) {
  const auto kind = WidestKindHere();
  if (!kind) GTEST_SKIP() << "this CPU runs none of the library's managers";
  Pbkdf2Combiner c(*kind);
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> out(40);
    c.Derive("alone", kSalt, 2048, out);
    EXPECT_EQ(Hex(out), Expected("alone"));
  }
  EXPECT_EQ(c.stats().scalar, 3u);
  EXPECT_EQ(c.stats().batches, 0u);
}

// Many threads derive at once, each its own accounts: every result is its own
// (no lane or waiter mix-up), with partial hand-overs and full batches mixed.
TEST(Pbkdf2Combiner, ManyThreadsEachGetTheirOwnSeed) {
  struct Setup {
    LaneKind kind;
    size_t solo, min_batch;
  };
  std::vector<Setup> setups = {{LaneKind::kScalar, 0, 0}};
  if (auto kind = WidestKindHere()) {
    setups.push_back({*kind, 0, 0});
    setups.push_back({*kind, 1, 0});
    setups.push_back({*kind, 1, 2});
    setups.push_back({*kind, 3, 2});
  }
  constexpr int kThreads = 24, kEach = 5;
  std::vector<std::string> want(kThreads * kEach);
  for (int i = 0; i < kThreads * kEach; ++i) {
    want[i] = Expected("thread " + std::to_string(i / kEach) + " account " + std::to_string(i));
  }
  for (const Setup& setup : setups) {
    Pbkdf2Combiner c(setup.kind, setup.solo, setup.min_batch);
    std::vector<std::string> got(kThreads * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kEach; ++k) {
          const int i = t * kEach + k;
          std::vector<uint8_t> out(40);
          c.Derive("thread " + std::to_string(t) + " account " + std::to_string(i), kSalt, 2048,
                   out);
          got[i] = Hex(out);
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads * kEach; ++i) {
      EXPECT_EQ(got[i], want[i]) << LaneKindName(c.kind()) << " derivation " << i;
    }
    const auto s = c.stats();
    if (c.lanes() > 1) {
      EXPECT_EQ(s.scalar + s.batched, uint64_t{kThreads * kEach});
    }
    EXPECT_EQ(s.waiting, 0u);
  }
}

// Outputs longer than one block take the scalar loop, with the same result.
TEST(Pbkdf2Combiner, LongOutputsTakeTheScalarLoop) {
  const auto kind = WidestKindHere();
  if (!kind) GTEST_SKIP() << "this CPU runs none of the library's managers";
  Pbkdf2Combiner c(*kind);
  std::vector<uint8_t> out(100);
  c.Derive("long", kSalt, 2048, out);
  EXPECT_EQ(Hex(out), Expected("long", 100));
}

// The setting forces the scalar loop even where the CPU has the lanes; an
// asked kind the CPU lacks gives no engine and the combiner runs scalar only.
TEST(Pbkdf2Combiner, SettingForcesTheScalarLoop) {
  auto kind = ChooseLaneKind(DetectCpuFeatures(), "scalar");
  ASSERT_TRUE(kind);
  Pbkdf2Combiner forced(*kind);
  EXPECT_EQ(forced.kind(), LaneKind::kScalar);
  EXPECT_EQ(forced.lanes(), 1u);

  ASSERT_EQ(setenv("TROVEXACON_PBKDF2_LANES", "scalar", 1), 0);
  EXPECT_EQ(LaneKindFromEnvironment(), LaneKind::kScalar);
  ASSERT_EQ(setenv("TROVEXACON_PBKDF2_LANES", "no such lanes", 1), 0);
  EXPECT_EQ(LaneKindFromEnvironment(), *ChooseLaneKind(DetectCpuFeatures(), ""));
  unsetenv("TROVEXACON_PBKDF2_LANES");

  if (!DetectCpuFeatures().avx512) {
    Pbkdf2Combiner lacking(LaneKind::kAvx512);
    EXPECT_EQ(lacking.kind(), LaneKind::kScalar);
    std::vector<uint8_t> out(40);
    lacking.Derive("no avx-512", kSalt, 2048, out);
    EXPECT_EQ(Hex(out), Expected("no avx-512"));
  }
}

}  // namespace
}  // namespace crypto::hdwallet
