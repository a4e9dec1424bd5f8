// The process logger for standard error: every line starts with the local date
// and time as "YYYY/MM/DD HH:MM:SS " and is written with one write, so lines of
// concurrent threads never interleave. Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace common {

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string LocalDateTime(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

// Writes the date-time prefix, a blank and `text` to standard error; adds a
// newline when `text` does not end with one.
void LogLine(std::string_view text);

// Writes `bytes` to the file descriptor with as few write calls as possible
// (one, unless the kernel accepts less). Returns false on failure.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace common
