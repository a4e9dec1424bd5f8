// The gRPC target for a node or endorser endpoint given as host:port. An IP
// literal with a numeric port is dialled through the address scheme ("ipv4:",
// "ipv6:") so that no name resolver runs for it; anything else goes to gRPC's
// default resolver unchanged. Stateless; safe from any thread.
#pragma once

#include <string>

namespace chainclient {

std::string DialTarget(const std::string& endpoint);

}  // namespace chainclient
