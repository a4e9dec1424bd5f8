/*
 * Decides by parsing alone, without any lookup, whether an endpoint gets an address scheme in
 * front or is returned untouched.
 */
#include "chainclient/dial_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string_view>

namespace chainclient {

namespace {

bool IsPort(std::string_view port) {
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

std::string DialTarget(const std::string& endpoint) {
  // The last colon, since a v6 literal has its own: "[::1]:37100" splits into "[::1]" and "37100".
  const auto colon = endpoint.rfind(':');
  if (colon == std::string::npos || !IsPort(std::string_view(endpoint).substr(colon + 1))) {
    return endpoint;
  }
  const std::string host = endpoint.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6;
    const std::string inner = host.substr(1, host.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return "ipv6:" + endpoint;
    return endpoint;
  }
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return "ipv4:" + endpoint;
  return endpoint;
}

}  // namespace chainclient
