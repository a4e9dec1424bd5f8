// PBKDF2-HMAC-SHA-512 of several passwords at once, in the SIMD lanes of the
// multi-buffer library's HMAC-SHA-512 (2 lanes with SSE, 4 with AVX2, 8 with
// AVX-512), and the choice of lanes from the CPU and TROVEXACON_PBKDF2_LANES.
// A LaneEngine owns one library manager, which is not thread-safe: one thread
// at a time uses an engine. The choice functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.h"

namespace crypto::hdwallet {

enum class LaneKind { kScalar, kSse, kAvx2, kAvx512 };

// "scalar", "sse", "avx2", "avx512".
std::string_view LaneKindName(LaneKind kind);
// Lanes of one engine of that kind (1 for the scalar loop).
size_t LaneCount(LaneKind kind);
// The batch of that kind a crypto pool's worker waits for before it runs the
// lanes: no smaller than the smallest batch that costs less CPU than the scalar
// loop running its derivations one by one (AVX-512: all eight lanes, see the
// table's comment).
size_t LaneBreakEven(LaneKind kind);

// What the CPU (and the operating system's register saving) offers the library.
struct CpuFeatures {
  bool sse = false;
  bool avx2 = false;
  bool avx512 = false;
};
CpuFeatures DetectCpuFeatures();

// The kind to run on `cpu`. An empty `setting` or "auto" takes the widest of
// AVX-512 and AVX2 the CPU runs, else the scalar loop (two SSE lanes cost more
// than the scalar loop). "scalar", "sse", "avx2" and "avx512" name the widest
// kind allowed; a CPU without those instructions lowers it (avx512 to avx2,
// any of them to scalar). Any other text fails.
common::Result<LaneKind> ChooseLaneKind(const CpuFeatures& cpu, std::string_view setting);

// One derivation: `out` (any length) = PBKDF2-HMAC-SHA-512(password, salt,
// iterations), iterations at least 1.
struct Pbkdf2Job {
  std::string_view password;
  std::string_view salt;
  uint32_t iterations = 0;
  std::span<uint8_t> out;
};

class LaneEngine {
 public:
  // An engine of `kind`, or null for kScalar, a kind the CPU does not run, or
  // no memory for the manager.
  static std::unique_ptr<LaneEngine> Make(LaneKind kind);
  ~LaneEngine();
  LaneEngine(const LaneEngine&) = delete;
  LaneEngine& operator=(const LaneEngine&) = delete;

  LaneKind kind() const { return kind_; }
  size_t lanes() const { return lanes_; }

  // Computes every job; each 64-byte block of an output takes one lane, and
  // blocks beyond the lanes run in further passes. Afterwards the lanes of the
  // manager are overwritten with public data and the working buffers wiped.
  // Should the library refuse the jobs, the scalar loop computes them.
  void Run(std::span<const Pbkdf2Job> jobs);

 private:
  struct State;
  struct Item;
  LaneEngine(LaneKind kind, size_t lanes, State* state);
  // One pass of at most lanes() blocks; false when the library refused the jobs.
  bool RunItems(const Item* items, size_t n);

  LaneKind kind_;
  size_t lanes_;
  State* state_;
};

}  // namespace crypto::hdwallet
