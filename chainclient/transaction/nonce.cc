#include "chainclient/transaction/nonce.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

// Eight bytes from the kernel's random source. OpenSSL's generator would first set up a
// generator of its own on each new thread (about 27 us for the first write of every
// connection, as each connection has a thread of its own, against 3 us for the system call);
// it is the fallback when the call fails.
bool ReadSeed(unsigned char (&buf)[8]) {
  ssize_t n;
  do {
    n = getrandom(buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof buf)) return true;
  return RAND_bytes(buf, sizeof buf) == 1;
}

}  // namespace

common::Status SetSeed() {
  unsigned char buf[8];
  // Eight bytes straight from the OS random source give the same 64 bits of
  // seed that a longer stretched seed would be cut down to.
  if (!ReadSeed(buf)) {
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
  // The clock the timestamp is read from: time() reads a coarser clock that can still show the
  // last second for a few milliseconds after the timestamp's clock has passed it.
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  long long draw;
  {
    std::uniform_int_distribution<long long> dist(0, 99999999);
    std::lock_guard lock(Rng().mu);
    draw = dist(Rng().engine);
  }
  return FormatNonce(seconds, draw);
}

}  // namespace chainclient
