// The checks of a posted transaction that need no ledger: chain name, version, transaction ID
// recomputed from the received bytes, every signature over the recomputed digest, the
// initiator and every auth_require entry backed by a signature (and, for a contract account,
// by a signer the account allows), and well-formed outputs. The rules underneath (signature
// and signer, contract-account names, auth_require parts) are the transaction checker's of
// the chain client. Pure functions; thread-safe.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "devchain/amount.h"
#include "devchain/node.h"
#include "wire/proto/xchain.pb.h"

namespace devchain {

// Contract-account name to the addresses allowed to sign for it.
using AccountSigners = std::map<std::string, std::set<std::string>, std::less<>>;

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
};

PostVerdict CheckWithoutLedger(const pb::TxStatus& status, const CheckSettings& settings,
                               TxFacts* facts);

}  // namespace devchain
