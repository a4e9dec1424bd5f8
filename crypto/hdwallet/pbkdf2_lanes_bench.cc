// Derivations per second of the seed step (PBKDF2-HMAC-SHA-512, 2048 rounds,
// 40 bytes) three ways in one run: the scalar loop, one engine run of k
// derivations in the library's lanes, and n threads deriving at once through
// the crypto pool. Run on one core (taskset -c N) for figures per core: the
// threads then compete for it as requests of a busy service do.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "crypto/hdwallet/pbkdf2.h"
#include "crypto/hdwallet/derive_pool.h"
#include "crypto/hdwallet/pbkdf2_lanes.h"

namespace crypto::hdwallet {
namespace {

constexpr const char* kSalt = "mnemonicmaple crow at dusk!";

std::string Password(int i) {
  return "\xe6\xb3\x8a \xe6\x9d\x8f \xe5\x8d\x97 \xe6\x8d\xae \xe6\x8b\x93 \xe5\x92\x8c account " +
         std::to_string(i);
}

// The lane engine alone: one run of k derivations; items are derivations.
void BM_LaneEngineRun(benchmark::State& state, LaneKind kind) {
  auto engine = LaneEngine::Make(kind);
  if (!engine) {
    state.SkipWithError("this CPU does not run these lanes");
    return;
  }
  const size_t k = static_cast<size_t>(state.range(0));
  std::vector<std::string> passwords;
  std::vector<std::array<uint8_t, 40>> outs(k);
  std::vector<Pbkdf2Job> jobs;
  for (size_t i = 0; i < k; ++i) passwords.push_back(Password(static_cast<int>(i)));
  for (size_t i = 0; i < k; ++i) jobs.push_back({passwords[i], kSalt, 2048, outs[i]});
  for (auto _ : state) {
    engine->Run(jobs);
    benchmark::DoNotOptimize(outs.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(k));
  state.SetLabel(std::string(LaneKindName(kind)));
}
BENCHMARK_CAPTURE(BM_LaneEngineRun, sse, LaneKind::kSse)->Arg(1)->Arg(2);
BENCHMARK_CAPTURE(BM_LaneEngineRun, avx2, LaneKind::kAvx2)->DenseRange(1, 4);
BENCHMARK_CAPTURE(BM_LaneEngineRun, avx512, LaneKind::kAvx512)->DenseRange(1, 8);

// The scalar loop, as many threads at once as the pooled runs below.
void BM_ScalarDerivations(benchmark::State& state) {
  const std::string password = Password(state.thread_index());
  std::array<uint8_t, 40> out;
  for (auto _ : state) {
    Pbkdf2HmacSha512(password, kSalt, 2048, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScalarDerivations)->ThreadRange(1, 16)->UseRealTime();

// n threads deriving at once through one crypto pool of the kind the process
// would choose (the CPU and TROVEXACON_PBKDF2_LANES).
void BM_PooledDerivations(benchmark::State& state) {
  static DerivePool* pool = new DerivePool(LaneKindFromEnvironment());
  const std::string password = Password(state.thread_index());
  std::array<uint8_t, 40> out;
  for (auto _ : state) {
    pool->Derive(password, kSalt, 2048, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.SetLabel(std::string(LaneKindName(pool->kind())));
}
BENCHMARK(BM_PooledDerivations)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
}  // namespace crypto::hdwallet
