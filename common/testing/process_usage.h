// The process's CPU time, context switches and wall clock at one moment, and the benchmark line
// that two such moments make: operations per second, CPU µs and context switches per operation.
// Shared by the benchmarks that measure calls in flight from the outside of one process.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

namespace common::testing {

struct ProcessUsage {
  double cpu_us;
  long switches;
  std::chrono::steady_clock::time_point wall;

  static ProcessUsage Now() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return {r.ru_utime.tv_sec * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_sec * 1e6 +
                r.ru_stime.tv_usec,
            r.ru_nvcsw + r.ru_nivcsw, std::chrono::steady_clock::now()};
  }
};

// "<name> K=<k> <n/s> <units>/s  <cpu> us CPU/<unit>  <switches> switches/<unit>", the name
// padded to `name_width` so that the lines of one program line up.
inline void PrintUsageLine(const char* name, int name_width, int k, long n, const char* units,
                           const char* unit, const ProcessUsage& a, const ProcessUsage& b) {
  const double wall = std::chrono::duration<double>(b.wall - a.wall).count();
  std::printf("%-*s K=%-3d %9.0f %s/s  %6.1f us CPU/%s  %5.2f switches/%s\n", name_width, name,
              k, n / wall, units, (b.cpu_us - a.cpu_us) / n, unit,
              double(b.switches - a.switches) / n, unit);
}

}  // namespace common::testing
