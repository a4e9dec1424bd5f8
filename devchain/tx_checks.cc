/*
 * Runs the shared transaction checker under this chain's settings and turns its first finding into
 * a post verdict. CheckWithoutLedger builds the options, whose output callback adds up amounts as
 * the checker hands it outputs, and RefusalCode translates the finding's rule. The caller's facts
 * are filled in only when nothing was found, so a refusal leaves them untouched.
 */
#include "devchain/tx_checks.h"

#include <optional>
#include <string_view>
#include <utility>

namespace devchain {

using chainclient::TxRule;

// Several rules share a code, so only the finding's text tells them apart.
pb::XChainErrorEnum RefusalCode(TxRule rule) {
  switch (rule) {
    case TxRule::kMalformed:
    case TxRule::kDigest:
      return pb::VALIDATE_ERROR;
    case TxRule::kChain:
      return pb::BLOCKCHAIN_NOTEXIST;
    case TxRule::kVersion:
      return pb::TX_VERSION_INVALID_ERROR;
    case TxRule::kSignature:
    case TxRule::kSigner:
      return pb::TX_SIGN_ERROR;
    case TxRule::kAccountSigner:
      return pb::RWACL_INVALID_ERROR;
    case TxRule::kId:
    case TxRule::kStatus:
      return pb::TX_VERIFICATION_ERROR;
    case TxRule::kBalance:
      return pb::INPUT_OUTPUT_NOT_EQUAL_ERROR;
    case TxRule::kUndecided:  // never asked for here: the chain knows its accounts
      return pb::VALIDATE_ERROR;
  }
  // Without a default label, compilers can warn when a new rule has no case here.
  return pb::VALIDATE_ERROR;
}

PostVerdict CheckWithoutLedger(const pb::TxStatus& status, const CheckSettings& settings,
                               TxFacts* facts) {
  Amount total = 0, fee = 0;
  chainclient::TxCheckOptions options;
  options.require_balance = false;  // the ledger sums the inputs it holds
  options.auth_signs_by_position = false;
  options.require_unconfirmed = false;
  options.chain = settings.chain;
  // Copies only the pointer, so the account map must outlive the check. An unknown account allows
  // no address.
  options.allows = [accounts = settings.accounts](std::string_view account,
                                                  std::string_view address) {
    auto it = accounts->find(account);
    return it != accounts->end() && it->second.contains(address);
  };
  options.signed_tx = settings.signed_tx;
  options.output_rule = [&](int i, const pb::TxOutput& out) -> std::optional<std::string> {
    auto amount = AmountFromBytes(out.amount());
    if (!amount) return "output " + std::to_string(i) + " amount";
    if (out.to_addr().empty()) return "output " + std::to_string(i) + " has no receiver";
    if (out.frozen_height() != 0) return "this chain does not freeze outputs";
    // Outputs of 70 to an address and 5 to "$" end with total 75 and fee 5.
    auto t = AddAmounts(total, *amount);
    if (!t) return "outputs overflow";
    total = *t;
    if (out.to_addr() == "$") fee += *amount;  // bounded by total
    return std::nullopt;
  };
  options.first_only = true;
  if (settings.keys != nullptr) {
    options.public_key = [keys = settings.keys](std::string_view text) { return keys->Get(text); };
  }

  auto findings = chainclient::FindTxFaults(status, options);
  if (!findings.empty()) {
    return PostVerdict{RefusalCode(findings.front().rule), std::move(findings.front().text)};
  }
  const pb::Transaction& tx = status.tx();
  // Adds to the set without clearing it, so pass fresh facts for each transaction.
  facts->authorized.insert(tx.initiator());
  for (const auto& entry : tx.auth_require()) {
    facts->authorized.insert(chainclient::AuthRequireAddress(entry));
    // An entry without an account part adds its address alone, keeping the empty name out of the
    // set.
    if (auto account = chainclient::AuthRequireAccount(entry); !account.empty()) {
      facts->authorized.insert(std::move(account));
    }
  }
  facts->outputs_total = total;
  facts->fee_paid = fee;
  return {};
}

}  // namespace devchain
