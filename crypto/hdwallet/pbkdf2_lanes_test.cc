/*
 * Checks the multi-lane PBKDF2 engine against the scalar loop, which is the reference for mixed
 * batches, and against a fixed BIP-39 seed that depends on neither implementation. KindsHere finds
 * the engines this machine can make, so the two tests that compute with engines cover just those
 * and skip when there are none. Inputs supplies varied derivations; ExpectLanesAgree sends a slice
 * of them through one engine and recomputes each with Scalar. The choice of a kind is tested on
 * made-up CPU features, so its cases do not depend on the machine.
 */
#include "crypto/hdwallet/pbkdf2_lanes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hdwallet/pbkdf2.h"
#include "crypto/test_support.h"

namespace crypto::hdwallet {
namespace {

using test_support::Hex;

// Twelve words joined by single spaces: 11 * 8 + 5 = 93 bytes, which fits the 128-byte HMAC block
// without being hashed first.
std::string Bip39Mnemonic() {
  std::string m;
  for (int i = 0; i < 11; ++i) m += "abandon ";
  return m + "about";
}
constexpr const char* kBip39Seed =
    "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf1"
    "41630c7a3c4ab7c81b2f001698e7463b04";

// Every kind this CPU runs (the scalar kind has no engine).
std::vector<LaneKind> KindsHere() {
  std::vector<LaneKind> kinds;
  for (LaneKind k : {LaneKind::kSse, LaneKind::kAvx2, LaneKind::kAvx512}) {
    // The engine is made only to see whether it is null and is destroyed at once; each test makes
    // its own.
    if (LaneEngine::Make(k)) kinds.push_back(k);
  }
  return kinds;
}

struct Input {
  std::string password, salt;
  uint32_t iterations;
  size_t len;
};

// Passwords and salts across the block size (empty, short, 127, 128 and 129
// bytes: longer ones are hashed into the key), odd round counts, and outputs
// that are partial, whole or several blocks.
std::vector<Input> Inputs() {
  std::vector<Input> in;
  const size_t pass_lens[] = {0, 1, 13, 64, 127, 128, 129, 300};
  const size_t salt_lens[] = {0, 8, 27, 111, 112, 128, 200};
  const uint32_t rounds[] = {1, 2, 3, 2048, 17};
  const size_t out_lens[] = {40, 64, 1, 65, 130};
  // The password, salt and round tables have 8, 7 and 5 entries, so their pairings shift as i
  // grows. Rounds and output lengths share i % 5 and stay paired: i = 3 gives a 64-byte password,
  // a 111-byte salt, 2048 rounds and 65 bytes of output, which needs two blocks.
  for (size_t i = 0; i < 16; ++i) {
    Input x;
    x.password = std::string(pass_lens[i % 8], static_cast<char>('a' + i));
    x.salt = "mnemonic" + std::string(salt_lens[i % 7], static_cast<char>('0' + i));
    // Cuts the prefixed text back to the exact table length: 0 leaves an empty salt, 8 leaves just
    // "mnemonic", and 27 leaves the prefix and 19 fill characters.
    x.salt.resize(salt_lens[i % 7]);
    x.iterations = rounds[i % 5];
    x.len = out_lens[i % 5];
    in.push_back(x);
  }
  return in;
}

std::vector<uint8_t> Scalar(const Input& x) {
  std::vector<uint8_t> out(x.len);
  Pbkdf2HmacSha512(x.password, x.salt, x.iterations, out);
  return out;
}

// Runs `inputs` through one engine run and compares each lane with the scalar loop.
void ExpectLanesAgree(LaneEngine& engine, const std::vector<Input>& inputs) {
  std::vector<std::vector<uint8_t>> outs;
  // The 0xee fill makes output bytes that the engine fails to write show up as a mismatch.
  for (const Input& x : inputs) outs.emplace_back(x.len, 0xee);
  std::vector<Pbkdf2Job> jobs;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // A job holds views of the strings and a span over outs[i], so `inputs` and `outs` must stay
    // alive and unresized until Run returns.
    jobs.push_back({inputs[i].password, inputs[i].salt, inputs[i].iterations, outs[i]});
  }
  engine.Run(jobs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(Hex(outs[i]), Hex(Scalar(inputs[i])))
        << LaneKindName(engine.kind()) << " batch of " << inputs.size() << ", job " << i
        << ": password " << inputs[i].password.size() << " bytes, salt " << inputs[i].salt.size()
        << ", rounds " << inputs[i].iterations << ", out " << inputs[i].len;
  }
}

TEST(LaneEngine, EveryLaneAgreesWithTheScalarLoop) {
  const auto kinds = KindsHere();
  if (kinds.empty()) GTEST_SKIP() << "this CPU runs none of the library's managers";
  const auto inputs = Inputs();
  for (LaneKind kind : kinds) {
    auto engine = LaneEngine::Make(kind);
    ASSERT_NE(engine, nullptr);
    // Single, partial, full and over-full batches, sliding over the inputs so
    // that each input lands in different lanes.
    for (size_t size : {size_t{1}, engine->lanes() - 1, engine->lanes(), engine->lanes() + 3}) {
      if (size == 0) continue;
      for (size_t start = 0; start + size <= inputs.size(); start += 3) {
        ExpectLanesAgree(*engine, {inputs.begin() + static_cast<std::ptrdiff_t>(start),
                                   inputs.begin() + static_cast<std::ptrdiff_t>(start + size)});
      }
    }
  }
}

TEST(LaneEngine, Bip39VectorInEveryLane) {
  const auto kinds = KindsHere();
  if (kinds.empty()) GTEST_SKIP() << "this CPU runs none of the library's managers";
  const std::string mnemonic = Bip39Mnemonic();
  for (LaneKind kind : kinds) {
    auto engine = LaneEngine::Make(kind);
    // The vector in one lane, other passwords in the rest, for each lane position.
    for (size_t at = 0; at < engine->lanes(); ++at) {
      // Each job asks for 64 bytes, one block, so lanes() jobs fill exactly one pass. The filler
      // password differs from the mnemonic, so a result taken from another lane cannot match the
      // seed.
      std::vector<std::string> passwords(engine->lanes(), "other words " + std::to_string(at));
      passwords[at] = mnemonic;
      std::vector<std::vector<uint8_t>> outs(engine->lanes(), std::vector<uint8_t>(64));
      std::vector<Pbkdf2Job> jobs;
      for (size_t i = 0; i < engine->lanes(); ++i) {
        jobs.push_back({passwords[i], "mnemonicTREZOR", 2048, outs[i]});
      }
      engine->Run(jobs);
      EXPECT_EQ(Hex(outs[at]), kBip39Seed) << LaneKindName(kind) << " lane " << at;
    }
  }
}

TEST(ChooseLaneKind, FromTheCpuAndTheSetting) {
  const CpuFeatures none{}, sse{.sse = true}, avx2{.sse = true, .avx2 = true},
      avx512{.sse = true, .avx2 = true, .avx512 = true};
  struct Case {
    CpuFeatures cpu;
    const char* setting;
    LaneKind want;
  };
  // An empty setting on an SSE-only CPU gives scalar, while "sse" by name gives the SSE lanes. A
  // name is an upper limit: "avx512" falls to AVX2 where that exists, but goes to scalar, not SSE,
  // on an SSE-only CPU.
  const Case cases[] = {
      {avx512, "", LaneKind::kAvx512},   {avx2, "", LaneKind::kAvx2},
      {sse, "", LaneKind::kScalar},      {none, "auto", LaneKind::kScalar},
      {avx512, "avx2", LaneKind::kAvx2}, {avx512, "scalar", LaneKind::kScalar},
      {avx2, "avx512", LaneKind::kAvx2}, {sse, "avx512", LaneKind::kScalar},
      {none, "avx2", LaneKind::kScalar}, {avx2, "sse", LaneKind::kSse},
      {none, "sse", LaneKind::kScalar},  {avx512, "auto", LaneKind::kAvx512},
  };
  for (const Case& c : cases) {
    auto got = ChooseLaneKind(c.cpu, c.setting);
    ASSERT_TRUE(got) << c.setting;
    EXPECT_EQ(LaneKindName(*got), LaneKindName(c.want))
        << "setting \"" << c.setting << "\" on sse=" << c.cpu.sse << " avx2=" << c.cpu.avx2
        << " avx512=" << c.cpu.avx512;
  }
  // Names are matched with their case, so "AVX2" is an error even on a CPU that has it; the
  // message must quote the rejected text.
  auto bad = ChooseLaneKind(avx2, "AVX2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "TROVEXACON_PBKDF2_LANES: unknown value \"AVX2\" (auto, scalar, sse, avx2 or avx512)");
}

TEST(LaneEngine, NoEngineForTheScalarKindOrMissingInstructions) {
  EXPECT_EQ(LaneEngine::Make(LaneKind::kScalar), nullptr);
  const CpuFeatures cpu = DetectCpuFeatures();
  // Tests both directions: an engine exists when the feature is reported, and null is returned
  // when it is not.
  EXPECT_EQ(LaneEngine::Make(LaneKind::kAvx2) != nullptr, cpu.avx2);
  EXPECT_EQ(LaneEngine::Make(LaneKind::kAvx512) != nullptr, cpu.avx512);
}

}  // namespace
}  // namespace crypto::hdwallet
