// The library's compatibility names (SHA1, SHA_512, ...) clash with OpenSSL's.
#define NO_COMPAT_IMB_API_053
#include "crypto/hdwallet/pbkdf2_lanes.h"

#include <intel-ipsec-mb.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/secret.h"
#include "crypto/hdwallet/pbkdf2.h"

namespace crypto::hdwallet {
namespace {

constexpr size_t kMaxLanes = 8;
constexpr size_t kDigest = 64;

bool Has(uint64_t features, uint64_t wanted) { return (features & wanted) == wanted; }

size_t Blocks(const Pbkdf2Job& job) { return (job.out.size() + kDigest - 1) / kDigest; }

}  // namespace

namespace {

struct KindFacts {
  std::string_view name;
  size_t lanes;
  // The batch a worker waits for before it runs the lanes. A run costs nearly
  // what a full one does (crypto_bench's engine runs by size): the library's
  // AVX2 lanes pay only when all four are full; its AVX-512 lanes pay from
  // three of eight, but under load a batch takes the queue the moment it
  // reaches this size, so the size is what batches come out as, and only full
  // ones bring a derivation's share down to a third of the scalar loop.
  size_t break_even;
};

// In the order of LaneKind.
constexpr KindFacts kKinds[] = {
    {"scalar", 1, 1},
    {"sse", 2, 2},
    {"avx2", 4, 4},
    {"avx512", 8, 8},
};

const KindFacts& Facts(LaneKind kind) { return kKinds[static_cast<size_t>(kind)]; }

}  // namespace

std::string_view LaneKindName(LaneKind kind) { return Facts(kind).name; }
size_t LaneCount(LaneKind kind) { return Facts(kind).lanes; }
size_t LaneBreakEven(LaneKind kind) { return Facts(kind).break_even; }

CpuFeatures DetectCpuFeatures() {
  // The library reads the CPU's feature bits; the compiler's check adds whether
  // the operating system saves the wide registers.
  __builtin_cpu_init();  // may run before the compiler's own start-up code
  const uint64_t f = imb_get_feature_flags();
  CpuFeatures cpu;
  cpu.sse = Has(f, IMB_CPUFLAGS_SSE);
  cpu.avx2 = Has(f, IMB_CPUFLAGS_AVX2) && __builtin_cpu_supports("avx2");
  cpu.avx512 = Has(f, IMB_CPUFLAGS_AVX512) && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
  return cpu;
}

common::Result<LaneKind> ChooseLaneKind(const CpuFeatures& cpu, std::string_view setting) {
  LaneKind widest;
  if (setting.empty() || setting == "auto" || setting == "avx512") {
    widest = LaneKind::kAvx512;
  } else if (setting == "avx2") {
    widest = LaneKind::kAvx2;
  } else if (setting == "sse") {
    return cpu.sse ? LaneKind::kSse : LaneKind::kScalar;
  } else if (setting == "scalar") {
    return LaneKind::kScalar;
  } else {
    return common::Fail("TROVEXACON_PBKDF2_LANES: unknown value \"" + std::string(setting) +
                        "\" (auto, scalar, sse, avx2 or avx512)");
  }
  if (widest == LaneKind::kAvx512 && cpu.avx512) return LaneKind::kAvx512;
  if (cpu.avx2) return LaneKind::kAvx2;
  return LaneKind::kScalar;
}

// One 64-byte output block of one job.
struct LaneEngine::Item {
  const Pbkdf2Job* job;
  uint32_t block;  // counted from 1
};

// Everything an engine holds, in the secret arena: the manager (its lanes keep
// the states and blocks of the last jobs), the jobs and the lane buffers.
struct LaneEngine::State {
  void* mgr_memory = nullptr;
  size_t mgr_size = 0;
  IMB_MGR* mgr = nullptr;
  IMB_JOB jobs[kMaxLanes];
  Pbkdf2BlockStart start[kMaxLanes];
  uint8_t u[2][kMaxLanes][kDigest];
  uint8_t acc[kMaxLanes][kDigest];
  uint8_t scrub_tag[kMaxLanes][kDigest];
  size_t job_lane[kMaxLanes];

  void WipeBuffers() {
    common::Wipe(start, sizeof start);
    common::Wipe(u, sizeof u);
    common::Wipe(acc, sizeof acc);
    common::Wipe(scrub_tag, sizeof scrub_tag);
  }
};

std::unique_ptr<LaneEngine> LaneEngine::Make(LaneKind kind) {
  const CpuFeatures cpu = DetectCpuFeatures();
  void (*init)(IMB_MGR*) = nullptr;
  switch (kind) {
    case LaneKind::kScalar:
      return nullptr;
    case LaneKind::kSse:
      if (cpu.sse) init = init_mb_mgr_sse;
      break;
    case LaneKind::kAvx2:
      if (cpu.avx2) init = init_mb_mgr_avx2;
      break;
    case LaneKind::kAvx512:
      if (cpu.avx512) init = init_mb_mgr_avx512;
      break;
  }
  if (init == nullptr) return nullptr;
  State* state = nullptr;
  try {
    state = new (common::secret_arena::Allocate(sizeof(State))) State;
    state->mgr_size = imb_get_mb_mgr_size();
    state->mgr_memory = common::secret_arena::Allocate(state->mgr_size);
  } catch (const std::bad_alloc&) {
    if (state != nullptr) common::secret_arena::Release(state, sizeof(State));
    return nullptr;
  }
  state->mgr = imb_set_pointers_mb_mgr(state->mgr_memory, 0, 1);
  if (state->mgr != nullptr) init(state->mgr);
  if (state->mgr == nullptr || imb_get_errno(state->mgr) != 0) {
    common::secret_arena::Release(state->mgr_memory, state->mgr_size);
    common::secret_arena::Release(state, sizeof(State));
    return nullptr;
  }
  std::memset(state->jobs, 0, sizeof state->jobs);
  for (IMB_JOB& job : state->jobs) {
    job.cipher_mode = IMB_CIPHER_NULL;
    job.cipher_direction = IMB_DIR_ENCRYPT;
    job.chain_order = IMB_ORDER_HASH_CIPHER;
    job.hash_alg = IMB_AUTH_HMAC_SHA_512;
    job.hash_start_src_offset_in_bytes = 0;
    job.msg_len_to_hash_in_bytes = kDigest;
    job.auth_tag_output_len_in_bytes = kDigest;
  }
  LaneEngine* engine = new (std::nothrow) LaneEngine(kind, LaneCount(kind), state);
  if (engine == nullptr) {
    common::secret_arena::Release(state->mgr_memory, state->mgr_size);
    common::secret_arena::Release(state, sizeof(State));
  }
  return std::unique_ptr<LaneEngine>(engine);
}

LaneEngine::LaneEngine(LaneKind kind, size_t lanes, State* state)
    : kind_(kind), lanes_(lanes), state_(state) {}

LaneEngine::~LaneEngine() {
  // Both releases wipe the memory first.
  common::secret_arena::Release(state_->mgr_memory, state_->mgr_size);
  state_->~State();
  common::secret_arena::Release(state_, sizeof(State));
}

void LaneEngine::Run(std::span<const Pbkdf2Job> jobs) {
  State& s = *state_;
  Item items[kMaxLanes];
  size_t n = 0;
  bool ok = true;
  auto flush = [&] {
    if (n > 0 && ok) ok = RunItems(items, n);
    n = 0;
  };
  for (const Pbkdf2Job& job : jobs) {
    for (uint32_t b = 1; b <= Blocks(job); ++b) {
      items[n++] = {&job, b};
      if (n == lanes_) flush();
    }
  }
  flush();

  // Overwrite what the manager's lanes keep of the last jobs with a run over
  // public data in every lane, then wipe our buffers.
  static const uint64_t kZeroState[8] = {};
  static const uint8_t kZeroBlock[kDigest] = {};
  for (size_t i = 0; i < lanes_; ++i) {
    IMB_JOB& job = s.jobs[i];
    job.src = kZeroBlock;
    job.auth_tag_output = s.scrub_tag[i];
    job.u.HMAC._hashed_auth_key_xor_ipad = reinterpret_cast<const uint8_t*>(kZeroState);
    job.u.HMAC._hashed_auth_key_xor_opad = reinterpret_cast<const uint8_t*>(kZeroState);
  }
  IMB_SUBMIT_HASH_BURST_NOCHECK(s.mgr, s.jobs, static_cast<uint32_t>(lanes_),
                                IMB_AUTH_HMAC_SHA_512);
  s.WipeBuffers();

  if (!ok) {
    for (const Pbkdf2Job& job : jobs)
      Pbkdf2HmacSha512(job.password, job.salt, job.iterations, job.out);
  }
}

bool LaneEngine::RunItems(const Item* items, size_t n) {
  State& s = *state_;
  uint32_t rounds = 0;
  for (size_t i = 0; i < n; ++i) {
    StartPbkdf2HmacSha512Block(items[i].job->password, items[i].job->salt, items[i].block,
                               s.start[i]);
    std::memcpy(s.u[0][i], s.start[i].u1, kDigest);
    std::memcpy(s.acc[i], s.start[i].u1, kDigest);
    rounds = std::max(rounds, items[i].job->iterations);
  }
  // Round r is one HMAC over the previous U in each lane still running: the
  // inner and outer compressions start from the precomputed key states.
  size_t cur = 0;
  for (uint32_t round = 1; round < rounds; ++round) {
    uint32_t m = 0;
    for (size_t i = 0; i < n; ++i) {
      if (items[i].job->iterations <= round) continue;
      IMB_JOB& job = s.jobs[m];
      job.src = s.u[cur][i];
      job.auth_tag_output = s.u[cur ^ 1][i];
      job.u.HMAC._hashed_auth_key_xor_ipad = reinterpret_cast<const uint8_t*>(s.start[i].inner);
      job.u.HMAC._hashed_auth_key_xor_opad = reinterpret_cast<const uint8_t*>(s.start[i].outer);
      s.job_lane[m++] = i;
    }
    // The first round goes through the library's job checks; the jobs keep
    // their shape afterwards, so later rounds skip them.
    if (round == 1) {
      if (IMB_SUBMIT_HASH_BURST(s.mgr, s.jobs, m, IMB_AUTH_HMAC_SHA_512) != m) return false;
    } else {
      IMB_SUBMIT_HASH_BURST_NOCHECK(s.mgr, s.jobs, m, IMB_AUTH_HMAC_SHA_512);
    }
    for (uint32_t k = 0; k < m; ++k) {
      const size_t i = s.job_lane[k];
      uint64_t a[8], b[8];
      std::memcpy(a, s.acc[i], kDigest);
      std::memcpy(b, s.u[cur ^ 1][i], kDigest);
      for (int w = 0; w < 8; ++w) a[w] ^= b[w];
      std::memcpy(s.acc[i], a, kDigest);
    }
    cur ^= 1;
  }
  for (size_t i = 0; i < n; ++i) {
    const Pbkdf2Job& job = *items[i].job;
    const size_t offset = kDigest * (items[i].block - 1);
    std::memcpy(job.out.data() + offset, s.acc[i], std::min(kDigest, job.out.size() - offset));
  }
  return true;
}

}  // namespace crypto::hdwallet
