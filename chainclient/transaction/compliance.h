// Building blocks of the compliance-check endorsement: the fee transaction's
// outputs and inputs. genTxWithComplianceCheck, complianceCheck and
// genComplianceCheckTx are Proposal members (see proposal.h).
// Stateless; works on caller-owned data.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chainclient/transaction/amount.h"
#include "common/error.h"
#include "wire/proto/xchain.pb.h"
#include "wire/proto/xledger.pb.h"

namespace chainclient {

inline constexpr char kComplianceCheckRequestName[] = "ComplianceCheck";

// The fee output list: empty for an empty receiver or a zero fee, one output
// otherwise. "invalid amount" when the text does not parse, "Invalid negative
// number" for a negative fee.
common::Result<std::vector<pb::TxOutput>> generateComplianceCheckTxOutput(std::string_view address,
                                                                          std::string_view amount);

struct ComplianceCheckTxInput {
  std::vector<pb::TxInput> inputs;
  std::optional<pb::TxOutput> change;  // back to the initiator, when the total exceeds the need
};

// Every UTXO of `utxos` (possibly absent) as an input, and the change of its
// total over `need` to `initiator`. "Invalid utxoOutputs.TotalSelected: %s"
// when the total does not parse, also when the set is absent.
common::Result<ComplianceCheckTxInput> generateComplianceCheckTxInput(const pb::UtxoOutput* utxos,
                                                                      const Amount& need,
                                                                      std::string_view initiator);

}  // namespace chainclient
