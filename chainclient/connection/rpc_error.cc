/*
 * Renders a gRPC status as one line of text, using a table to turn the numeric code into a name.
 */
#include "chainclient/connection/rpc_error.h"

#include <string>

namespace chainclient {

std::string CodeName(grpc::StatusCode code) {
  // The code itself is the index, so entries must stay in gRPC's numeric order, 0 to 16: 14 gives
  // "Unavailable".
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return "Code(" + std::to_string(n) + ")";
}

common::Error RpcError(const grpc::Status& status) {
  return common::Error("rpc error: code = " + CodeName(status.error_code()) +
                       " desc = " + status.error_message());
}

}  // namespace chainclient
