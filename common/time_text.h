// Date and time texts of whole seconds (log prefixes, access-log stamps, HTTP Date
// values), made with strftime at most once a second per thread and format: under load
// most lines share their second with the previous line of the same thread, and the
// local-time conversion takes a process-wide lock. Thread-safe (the cache is per thread).
#pragma once

#include <ctime>
#include <string>

namespace common {

enum class TimeZone { kLocal, kUtc };

// The strftime text of `secs` in `zone` by `format` (a string literal: the cache is keyed
// by its address). The reference stays valid until this thread asks for another second
// in the same format.
const std::string& TimeText(std::time_t secs, TimeZone zone, const char* format);

}  // namespace common
