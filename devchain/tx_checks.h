// The checks of a posted transaction that need no ledger, as the local chain makes them: the
// chain client's one transaction checker in the node's view (this chain, its contract
// accounts, first fault only), each finding mapped to the node's refusal code, and the
// chain's own reading of outputs (its 128-bit amounts, no frozen outputs) plugged into it.
// Pure functions; thread-safe.
#pragma once

#include <map>
#include <set>
#include <string>

#include "chainclient/transaction/tx_checker.h"
#include "devchain/amount.h"
#include "devchain/node.h"
#include "devchain/signer_keys.h"
#include "wire/proto/xchain.pb.h"

namespace devchain {

// Contract-account name to the addresses allowed to sign for it.
using AccountSigners = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

struct TxFacts {
  // Identities the transaction speaks for: the initiator and both parts of every
  // auth_require entry. Verified when the checks ran with signatures.
  std::set<std::string> authorized;
  Amount outputs_total = 0;
  Amount fee_paid = 0;  // outputs to "$"
};

struct CheckSettings {
  std::string chain;
  const AccountSigners* accounts = nullptr;
  // False only for the endorser's look at an unsigned body: no txid, no signatures yet.
  bool signed_tx = true;
  // The keys read before, when the caller keeps them; else each key is read afresh.
  SignerKeys* keys = nullptr;
};

// The node's refusal code for a finding of the checker.
pb::XChainErrorEnum RefusalCode(chainclient::TxRule rule);

PostVerdict CheckWithoutLedger(const pb::TxStatus& status, const CheckSettings& settings,
                               TxFacts* facts);

}  // namespace devchain
