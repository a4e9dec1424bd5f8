// The audit of a stored chain, for crash tests: does the store hold exactly what its accepted
// transactions make, and every create that was answered with a transaction ID?
//   - The accepted transactions, replayed in order from the genesis, each with its contract
//     calls run again against the state before it, must write what they claim and end in the
//     very unspent outputs and contract state that were loaded: no transaction is half
//     applied, and every record's history is that of the transactions accepted for it.
//   - The unspent outputs and the fees burnt by the accepted transactions sum to the
//     genesis funds.
//   - Every answered create (record id and the transaction ID it was answered with) is an
//     accepted createGoods of that id, and its record exists.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "devchain/genesis.h"
#include "devchain/ledger.h"
#include "devchain/ledger_store.h"

namespace devchain {

struct AnsweredCreate {
  std::string id;
  std::string txid;  // raw bytes
};

struct AuditReport {
  size_t transactions = 0;  // accepted transactions replayed
  size_t records = 0;       // records of goods in the loaded state
  Amount unspent = 0, burnt = 0, genesis_funds = 0;
  std::vector<std::string> faults;  // empty when the store passes (at most the first 20)
};

// Fails only when the store cannot be read; what does not match is in the report's faults.
common::Result<AuditReport> AuditLedger(const Genesis& genesis, const LedgerStore& store,
                                        const Ledger& loaded,
                                        const std::vector<AnsweredCreate>& answered);

}  // namespace devchain
