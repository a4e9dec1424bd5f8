// Turns a gRPC status into the chain client's transport error text:
// "rpc error: code = <CanonicalName> desc = <message>". Stateless, thread-safe.
#pragma once

#include <grpcpp/support/status.h>

#include <string_view>

#include "common/error.h"

namespace chainclient {

// Canonical name of a status code ("Unavailable", "DeadlineExceeded", ...);
// "Code(<n>)" for a number outside the canonical set.
std::string CodeName(grpc::StatusCode code);

common::Error RpcError(const grpc::Status& status);

}  // namespace chainclient
