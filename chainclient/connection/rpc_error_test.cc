#include "chainclient/connection/rpc_error.h"

#include <gtest/gtest.h>

namespace chainclient {
namespace {

TEST(RpcErrorTest, CanonicalNamesAndText) {
  const char* names[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(i)), names[i]);
  }
  // An unnamed number inside the enumeration's range (-32..31); 42 would be outside it, and
  // merely holding such a value in a grpc::StatusCode is undefined behaviour.
  EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(20)), "Code(20)");
  EXPECT_EQ(RpcError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused")).text(),
            "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(RpcError(grpc::Status(grpc::StatusCode::INTERNAL, "")).text(),
            "rpc error: code = Internal desc = ");
}

}  // namespace
}  // namespace chainclient
