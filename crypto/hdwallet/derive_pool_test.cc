#include "crypto/hdwallet/derive_pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/hdwallet/pbkdf2.h"
#include "crypto/test_support.h"

namespace crypto::hdwallet {
namespace {

using test_support::Hex;

std::string Bip39Mnemonic() {
  std::string m;
  for (int i = 0; i < 11; ++i) m += "abandon ";
  return m + "about";
}
constexpr const char* kBip39Salt = "mnemonicTREZOR";
constexpr const char* kBip39Seed =
    "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf1"
    "41630c7a3c4ab7c81b2f001698e7463b04";

// The widest kind this CPU runs, or nullopt.
std::optional<LaneKind> WidestKindHere() {
  for (LaneKind k : {LaneKind::kAvx512, LaneKind::kAvx2, LaneKind::kSse}) {
    if (LaneEngine::Make(k)) return k;
  }
  return std::nullopt;
}

std::string Expected(const std::string& password, const std::string& salt, size_t len = 64) {
  std::vector<uint8_t> out(len);
  Pbkdf2HmacSha512(password, salt, 2048, out);
  return Hex(out);
}

// Holds a pool's only worker in a task until opened, so that a test can queue
// derivations and decide what the worker finds when it is free again. The held task
// reads the gate after Open, so a gate must outlive its pool: declare it first.
class Gate {
 public:
  void Hold(DerivePool& pool) {
    pool.Post([this] {
      std::unique_lock lock(mu_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return held_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false, open_ = false;
};

// Counts finished submissions and waits for a number of them.
class Finished {
 public:
  DerivePool::Task Done() {
    return [this] {
      std::lock_guard lock(mu_);
      ++n_;
      changed_.notify_all();
    };
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return n_ == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int n_ = 0;
};

// A derivation that finds nobody queued beside it runs the scalar loop and
// gives the BIP-39 reference seed; so does the blocking form.
TEST(DerivePool, LoneDerivationRunsTheScalarLoop) {
  for (std::optional<LaneKind> kind : {std::optional(LaneKind::kScalar), WidestKindHere()}) {
    if (!kind) continue;
    DerivePool pool(*kind, /*workers=*/2);
    std::vector<uint8_t> out(64);
    Finished finished;
    const std::string mnemonic = Bip39Mnemonic();
    pool.Submit({mnemonic, kBip39Salt, 2048, out}, finished.Done());
    finished.WaitFor(1);
    EXPECT_EQ(Hex(out), kBip39Seed) << LaneKindName(pool.kind());
    std::vector<uint8_t> blocking(64);
    pool.Derive(Bip39Mnemonic(), kBip39Salt, 2048, blocking);
    EXPECT_EQ(Hex(blocking), kBip39Seed);
    EXPECT_EQ(pool.stats().scalar, 2u);
    EXPECT_EQ(pool.stats().batches, 0u);
  }
}

// Derivations that queue while the worker is busy are taken as one batch when
// they reach the minimum: the BIP-39 vector in every lane position comes out
// right, beside other passwords. Below the minimum each runs the scalar loop.
TEST(DerivePool, QueuedDerivationsRunAsOneBatchFromTheMinimum) {
  const auto kind = WidestKindHere();
  if (!kind) GTEST_SKIP() << "this CPU runs none of the library's managers";
  const size_t lanes = LaneCount(*kind);
  for (size_t at = 0; at < lanes; ++at) {
    Gate gate;
    DerivePool pool(*kind, /*workers=*/1, /*min_batch=*/lanes);
    gate.Hold(pool);
    std::vector<std::string> passwords(lanes);
    std::vector<std::vector<uint8_t>> outs(lanes, std::vector<uint8_t>(64));
    Finished finished;
    for (size_t i = 0; i < lanes; ++i) {
      passwords[i] = i == at ? Bip39Mnemonic() : "other words " + std::to_string(i);
      pool.Submit({passwords[i], kBip39Salt, 2048, outs[i]}, finished.Done());
    }
    EXPECT_EQ(pool.stats().queued, lanes);
    gate.Open();
    finished.WaitFor(static_cast<int>(lanes));
    for (size_t i = 0; i < lanes; ++i) {
      EXPECT_EQ(Hex(outs[i]), Expected(passwords[i], kBip39Salt)) << "lane " << i;
    }
    EXPECT_EQ(Hex(outs[at]), kBip39Seed);
    EXPECT_EQ(pool.stats().batches, 1u);
    EXPECT_EQ(pool.stats().batched, lanes);
    EXPECT_EQ(pool.stats().scalar, 0u);
  }

  Gate gate;
  DerivePool pool(*kind, /*workers=*/1, /*min_batch=*/lanes + 1);
  gate.Hold(pool);
  std::vector<std::vector<uint8_t>> outs(lanes, std::vector<uint8_t>(64));
  Finished finished;
  const std::string mnemonic = Bip39Mnemonic();
  for (size_t i = 0; i < lanes; ++i) {
    pool.Submit({mnemonic, kBip39Salt, 2048, outs[i]}, finished.Done());
  }
  gate.Open();
  finished.WaitFor(static_cast<int>(lanes));
  for (const auto& out : outs) EXPECT_EQ(Hex(out), kBip39Seed);
  EXPECT_EQ(pool.stats().batches, 0u);
  EXPECT_EQ(pool.stats().scalar, lanes);
}

// More queued than the lanes: the oldest fill the first batch, the rest follow
// on the next turn, behind a task that was queued between them.
TEST(DerivePool, LongQueueFillsTheLanesOldestFirst) {
  const auto kind = WidestKindHere();
  if (!kind) GTEST_SKIP() << "this CPU runs none of the library's managers";
  const size_t lanes = LaneCount(*kind);
  Gate gate;
  DerivePool pool(*kind, /*workers=*/1, /*min_batch=*/2);
  gate.Hold(pool);
  const size_t n = lanes + 1;
  std::vector<std::string> passwords(n);
  std::vector<std::vector<uint8_t>> outs(n, std::vector<uint8_t>(40));
  std::vector<int> order;
  std::mutex order_mu;
  Finished finished;
  for (size_t i = 0; i < n; ++i) {
    passwords[i] = "queued " + std::to_string(i);
    pool.Submit({passwords[i], kBip39Salt, 2048, outs[i]}, [&, i, done = finished.Done()] {
      {
        std::lock_guard lock(order_mu);
        order.push_back(static_cast<int>(i));
      }
      done();
    });
    if (i == 0) pool.Post(finished.Done());
  }
  gate.Open();
  finished.WaitFor(static_cast<int>(n + 1));
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(Hex(outs[i]), Expected(passwords[i], kBip39Salt, 40));
  ASSERT_EQ(order.size(), n);
  EXPECT_EQ(order.back(), static_cast<int>(n - 1)) << "the newest waits for the next turn";
  EXPECT_EQ(pool.stats().batched + pool.stats().scalar, n);
  EXPECT_GE(pool.stats().batches, 1u);
  EXPECT_EQ(pool.stats().tasks, 2u);  // the gate and the task queued between
}

// Derivations short of the lanes let queued tasks go first, so that more can join
// them, but a stream of tasks passes the oldest over at most four times per lane: with
// more tasks queued behind a lone derivation, it runs after that many, on the scalar
// loop, with the BIP-39 seed.
TEST(DerivePool, TasksGoAheadOfDerivationsShortOfTheLanesABoundedNumberOfTimes) {
  const auto kind = WidestKindHere();
  if (!kind) GTEST_SKIP() << "this CPU runs none of the library's managers";
  const size_t lanes = LaneCount(*kind);
  Gate gate;
  DerivePool pool(*kind, /*workers=*/1);
  gate.Hold(pool);
  std::vector<int> order;  // -1: the derivation, else the task's index
  std::mutex order_mu;
  auto record = [&](int what, DerivePool::Task done) {
    return [&, what, done = std::move(done)] {
      {
        std::lock_guard lock(order_mu);
        order.push_back(what);
      }
      done();
    };
  };
  Finished finished;
  std::vector<uint8_t> out(64);
  const std::string mnemonic = Bip39Mnemonic();
  pool.Submit({mnemonic, kBip39Salt, 2048, out}, record(-1, finished.Done()));
  const size_t passes = 4 * lanes;
  const size_t tasks = passes + 2;
  for (size_t i = 0; i < tasks; ++i) pool.Post(record(static_cast<int>(i), finished.Done()));
  gate.Open();
  finished.WaitFor(static_cast<int>(tasks + 1));
  ASSERT_EQ(order.size(), tasks + 1);
  std::vector<int> expected;
  for (size_t i = 0; i < passes; ++i) expected.push_back(static_cast<int>(i));
  expected.push_back(-1);
  for (size_t i = passes; i < tasks; ++i) expected.push_back(static_cast<int>(i));
  EXPECT_EQ(order, expected);
  EXPECT_EQ(Hex(out), kBip39Seed);
  EXPECT_EQ(pool.stats().scalar, 1u);
  EXPECT_EQ(pool.stats().batches, 0u);
}

// While another worker derives, a free worker leaves derivations short of the lanes
// queued: they run as one batch once the lanes fill, and what is left when the deriving
// worker comes free that worker takes, alone, on the scalar loop. (Taken one by one as
// they came, under load most derivations ran on the scalar loop beside the batches.)
TEST(DerivePool, DerivationsShortOfTheLanesWaitForCompanyWhileAnotherWorkerDerives) {
  const auto kind = WidestKindHere();
  if (!kind) GTEST_SKIP() << "this CPU runs none of the library's managers";
  const size_t lanes = LaneCount(*kind);
  // The first scalar derivation holds its worker until opened.
  std::mutex mu;
  std::condition_variable changed;
  bool holding = false, open = false, first = true;
  auto scalar = [&](std::string_view password, std::string_view salt, uint32_t iterations,
                    std::span<uint8_t> out) {
    {
      std::unique_lock lock(mu);
      if (first) {
        first = false;
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
      }
    }
    Pbkdf2HmacSha512(password, salt, iterations, out);
  };
  DerivePool pool(*kind, /*workers=*/2, /*min_batch=*/lanes, scalar);
  const std::string mnemonic = Bip39Mnemonic();
  Finished held_done;
  std::vector<uint8_t> held_out(64);
  pool.Submit({"held", kBip39Salt, 2048, held_out}, held_done.Done());
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return holding; });
  }
  std::vector<std::vector<uint8_t>> outs(lanes + 1, std::vector<uint8_t>(64));
  Finished finished;
  for (size_t i = 0; i + 1 < lanes; ++i) {
    pool.Submit({mnemonic, kBip39Salt, 2048, outs[i]}, finished.Done());
  }
  // The second worker, started by these, goes idle beside them.
  while (pool.stats().idle != 1) std::this_thread::yield();
  EXPECT_EQ(pool.stats().queued, lanes - 1);
  EXPECT_EQ(pool.stats().scalar, 0u);
  pool.Submit({mnemonic, kBip39Salt, 2048, outs[lanes - 1]}, finished.Done());
  finished.WaitFor(static_cast<int>(lanes));
  EXPECT_EQ(pool.stats().batches, 1u);
  EXPECT_EQ(pool.stats().batched, lanes);
  EXPECT_EQ(pool.stats().scalar, 0u);
  for (size_t i = 0; i < lanes; ++i) EXPECT_EQ(Hex(outs[i]), kBip39Seed) << "lane " << i;

  pool.Submit({mnemonic, kBip39Salt, 2048, outs[lanes]}, finished.Done());
  EXPECT_EQ(pool.stats().queued, 1u) << "left for the deriving worker";
  {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
  held_done.WaitFor(1);
  finished.WaitFor(static_cast<int>(lanes + 1));
  EXPECT_EQ(Hex(held_out), Expected("held", kBip39Salt));
  EXPECT_EQ(Hex(outs[lanes]), kBip39Seed);
  EXPECT_EQ(pool.stats().scalar, 2u);
  EXPECT_EQ(pool.stats().batches, 1u);
}

// Many threads derive at once, each its own accounts: every result is its own
// (no lane or item mix-up), with lone runs and batches mixed.
TEST(DerivePool, ManyThreadsEachGetTheirOwnSeed) {
  struct Setup {
    LaneKind kind;
    size_t workers, min_batch;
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
    want[i] = Expected("thread " + std::to_string(i / kEach) + " account " + std::to_string(i),
                       kBip39Salt, 40);
  }
  for (const Setup& setup : setups) {
    DerivePool pool(setup.kind, setup.workers, setup.min_batch);
    std::vector<std::string> got(kThreads * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kEach; ++k) {
          const int i = t * kEach + k;
          std::vector<uint8_t> out(40);
          pool.Derive("thread " + std::to_string(t) + " account " + std::to_string(i), kBip39Salt,
                      2048, out);
          got[i] = Hex(out);
        }
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads * kEach; ++i) {
      EXPECT_EQ(got[i], want[i]) << LaneKindName(pool.kind()) << " derivation " << i;
    }
    const auto s = pool.stats();
    EXPECT_EQ(s.scalar + s.batched, uint64_t{kThreads * kEach});
    EXPECT_EQ(s.queued, 0u);
  }
}

// Outputs longer than one block take the scalar loop, with the same result,
// even among queued company.
TEST(DerivePool, LongOutputsTakeTheScalarLoop) {
  const auto kind = WidestKindHere();
  if (!kind) GTEST_SKIP() << "this CPU runs none of the library's managers";
  Gate gate;
  DerivePool pool(*kind, /*workers=*/1, /*min_batch=*/2);
  gate.Hold(pool);
  std::vector<uint8_t> long_out(100), short_out(40);
  Finished finished;
  pool.Submit({"long", kBip39Salt, 2048, long_out}, finished.Done());
  pool.Submit({"short", kBip39Salt, 2048, short_out}, finished.Done());
  gate.Open();
  finished.WaitFor(2);
  EXPECT_EQ(Hex(long_out), Expected("long", kBip39Salt, 100));
  EXPECT_EQ(Hex(short_out), Expected("short", kBip39Salt, 40));
  EXPECT_EQ(pool.stats().batches, 0u);
}

// A task on the pool that derives through the blocking form runs the scalar
// loop on its own worker instead of waiting for a worker it occupies.
TEST(DerivePool, BlockingDeriveOnAWorkerRunsInPlace) {
  DerivePool pool(LaneKind::kScalar, /*workers=*/1);
  std::vector<uint8_t> out(64);
  Finished finished;
  std::atomic<bool> on_worker{false};
  pool.Post([&, done = finished.Done()] {
    on_worker = pool.OnWorker();
    pool.Derive(Bip39Mnemonic(), kBip39Salt, 2048, out);
    done();
  });
  finished.WaitFor(1);
  EXPECT_TRUE(on_worker);
  EXPECT_FALSE(pool.OnWorker());
  EXPECT_EQ(Hex(out), kBip39Seed);
}

// What is queued when the pool goes still runs before its workers end.
TEST(DerivePool, DestructionRunsWhatIsQueued) {
  std::vector<uint8_t> out(64);
  const std::string mnemonic = Bip39Mnemonic();
  std::atomic<int> done{0};
  {
    Gate gate;
    DerivePool pool(LaneKind::kScalar, /*workers=*/1);
    gate.Hold(pool);
    pool.Submit({mnemonic, kBip39Salt, 2048, out}, [&] { ++done; });
    pool.Post([&] { ++done; });
    gate.Open();
  }
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(Hex(out), kBip39Seed);
}

// The setting forces the scalar loop even where the CPU has the lanes; an
// asked kind the CPU lacks gives no engine and the pool runs scalar only.
TEST(DerivePool, SettingForcesTheScalarLoop) {
  auto kind = ChooseLaneKind(DetectCpuFeatures(), "scalar");
  ASSERT_TRUE(kind);
  DerivePool forced(*kind, 1);
  EXPECT_EQ(forced.kind(), LaneKind::kScalar);
  EXPECT_EQ(forced.lanes(), 1u);

  ASSERT_EQ(setenv("TROVEXACON_PBKDF2_LANES", "scalar", 1), 0);
  EXPECT_EQ(LaneKindFromEnvironment(), LaneKind::kScalar);
  ASSERT_EQ(setenv("TROVEXACON_PBKDF2_LANES", "no such lanes", 1), 0);
  EXPECT_EQ(LaneKindFromEnvironment(), *ChooseLaneKind(DetectCpuFeatures(), ""));
  unsetenv("TROVEXACON_PBKDF2_LANES");

  if (!DetectCpuFeatures().avx512) {
    DerivePool lacking(LaneKind::kAvx512, 1);
    EXPECT_EQ(lacking.kind(), LaneKind::kScalar);
    std::vector<uint8_t> out(64);
    lacking.Derive(Bip39Mnemonic(), kBip39Salt, 2048, out);
    EXPECT_EQ(Hex(out), kBip39Seed);
  }
}

}  // namespace
}  // namespace crypto::hdwallet
