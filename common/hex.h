// Lower-case hexadecimal of raw bytes: transaction IDs in reply texts, log lines and
// refusal reasons. A pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace common {

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace common
