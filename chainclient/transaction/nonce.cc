#include "chainclient/transaction/nonce.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

namespace chainclient {

namespace {

struct SharedRng {
  std::mutex mu;
  std::mt19937_64 engine;
};

SharedRng& Rng() {
  static SharedRng rng;
  return rng;
}

}  // namespace

common::Status SetSeed() {
  unsigned char buf[8];
  // Eight bytes straight from the OS random source give the same 64 bits of
  // seed that a longer stretched seed would be cut down to.
  if (RAND_bytes(buf, sizeof buf) != 1) {
    return common::Fail("read system random source failed");
  }
  uint64_t seed = 0;
  for (unsigned char b : buf) seed = (seed << 8) | b;
  std::lock_guard lock(Rng().mu);
  Rng().engine.seed(seed);
  return {};
}

std::string FormatNonce(long long seconds, long long draw) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld%8lld", seconds, draw);
  return buf;
}

std::string GetNonce() {
  long long seconds = static_cast<long long>(std::time(nullptr));
  long long draw;
  {
    std::uniform_int_distribution<long long> dist(0, 99999999);
    std::lock_guard lock(Rng().mu);
    draw = dist(Rng().engine);
  }
  return FormatNonce(seconds, draw);
}

}  // namespace chainclient
