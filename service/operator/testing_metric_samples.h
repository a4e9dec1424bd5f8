// Test helper: the sample lines of a Prometheus text exposition as a map from the series
// ("name{labels}", labels as written) to its value. Header-only, for test binaries.
#pragma once

#include <map>
#include <sstream>
#include <string>

namespace service::testing {

inline std::map<std::string, double> MetricSamples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

}  // namespace service::testing
