// Signing and completion of a proposal's transaction: GenCompleteTx and
// signTx are Proposal members (see proposal.h); this header adds the one
// helper they share with tests. Stateless; works on caller-owned data.
#pragma once

#include <memory>

#include "wire/proto/xchain.pb.h"

namespace chainclient {

class Proposal;

// The last contract response of the pre-execution reply, or null when the
// reply has no response part or lists none.
std::shared_ptr<pb::ContractResponse> lastContractResponse(const Proposal& p);

}  // namespace chainclient
