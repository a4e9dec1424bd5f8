// The access log: one line per request that reached the layers, written to standard
// output with a single write so that lines of concurrent requests never interleave.
// The formatting functions are pure; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace service {

// Latency in the shortest form with unit: 850ns, 12.5µs, 3.2ms, 1.5s, 2m3s, 1h0m0s.
std::string FormatLatency(std::chrono::nanoseconds d);

// "YYYY/MM/DD - HH:MM:SS" in local time.
std::string AccessLogTime(std::chrono::system_clock::time_point t);

// True when the access log should be coloured: standard output is a terminal and
// TERM is not "dumb". Decided once by the caller at start.
bool AccessLogColorsWanted();

struct AccessLogEntry {
  std::chrono::system_clock::time_point end;
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string client_ip;
  std::string method;
  std::string path;       // decoded path
  std::string raw_query;  // as received, without "?"
  std::string errors;     // "Error #01: ...\n" lines, normally empty
};

// The full line, newline included, followed by the recorded errors.
std::string FormatAccessLine(const AccessLogEntry& entry, bool colors);

}  // namespace service
