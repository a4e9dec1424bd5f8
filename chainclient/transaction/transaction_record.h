// The chain client's result record: what a query or an invocation returns.
// A query result holds ContractResponse alone. Value type; not shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wire/proto/xchain.pb.h"

namespace chainclient {

struct Transaction {
  std::shared_ptr<pb::Transaction> Tx;                     // signed, txid set; absent in a query
  std::shared_ptr<pb::ContractResponse> ContractResponse;  // last contract reply, if any
  std::string Bcname;
  std::string Fee;
  int64_t GasUsed = 0;
  std::string DigestHash;  // the digest the initiator signed
};

}  // namespace chainclient
