// The process-wide pseudo-random generator behind every transaction nonce.
// One generator for the whole process, guarded by one lock: every reseed and
// every draw is atomic. Thread-safe.
#pragma once

#include <string>

#include "common/error.h"

namespace chainclient {

// Reseeds the generator from eight bytes of the OS random source. Fails only
// when that source fails; callers wrap the error with "Set seed failed".
common::Status SetSeed();

// The current Unix time in whole seconds, immediately followed by a draw from
// 0 to 99999999 right-aligned in eight characters with leading blanks.
std::string GetNonce();

// The nonce text for given seconds and draw (exposed for tests).
std::string FormatNonce(long long seconds, long long draw);

}  // namespace chainclient
