// Internal to crypto/: the text of the oldest error on this thread's OpenSSL
// error queue, for error values. Empties the queue so that a later failure is
// not reported with a stale cause. Thread-safe (the queue is per thread).
#pragma once

#include <string>

namespace crypto::internal {

// The queued error's text, or `fallback` when nothing is queued.
std::string OpenSslError(const char* fallback);

}  // namespace crypto::internal
