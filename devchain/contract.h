// The local chain's stand-in for the `trovexacon` wasm contract: records of goods with their
// update history and a list of administrators, kept in the versioned store under the bucket
// "trovexacon". Execute runs a transaction's contract calls against the ledger without
// changing it and returns what a pre-execution reports: read set, write set, the calls with
// their resource limits, the responses and the gas. Pure function of its inputs; the caller
// holds the ledger lock while it runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "devchain/ledger.h"
#include "wire/proto/xchain.pb.h"

namespace devchain {

inline constexpr char kContractName[] = "trovexacon";
inline constexpr char kContractBucket[] = "trovexacon";
inline constexpr char kAdminsKey[] = "admins";

// Who calls: the transaction's initiator and its auth_require entries. Pre-execution takes
// them on trust; a posted transaction has had every one of them verified before it runs.
struct Caller {
  std::string initiator;
  std::vector<std::string> auth_require;
};

struct Execution {
  std::vector<pb::InvokeRequest> requests;  // as called, with the resources they used
  std::vector<pb::ContractResponse> responses;
  std::vector<pb::TxInputExt> reads;    // first read of each key, with the version read
  std::vector<pb::TxOutputExt> writes;  // last value of each key written, in first-write order
  int64_t gas = 0;
  bool refused = false;  // the last response has status 400 or more; reads/writes are empty
};

// Fails only for calls no contract can serve (unknown module or contract); a contract's own
// refusal is a response with status 400 or more.
common::Result<Execution> Execute(
    const Ledger& ledger, const google::protobuf::RepeatedPtrField<pb::InvokeRequest>& calls,
    const Caller& caller);

// The key of the record of goods `id` in the contract's bucket.
std::string GoodsKey(const std::string& id);

// The initial administrator list value, as the genesis writes it.
std::string EncodeAdmins(const std::vector<std::string>& admins);

}  // namespace devchain
