/*
 * Builds the fee transaction for the endorser and asks the endorser to sign the main transaction.
 * genTxWithComplianceCheck runs the whole path: genTxToEndorse makes the fee transaction if the
 * configuration wants one and then the main one, complianceCheck sends them, and addEndorsement
 * stores the signature that comes back. The fee transaction passes between these steps in the
 * member complianceCheckTx. Its inputs come from the UTXO selection in preResp, so pre-execution
 * has to be done first.
 */
#include "chainclient/transaction/compliance.h"

#include <grpcpp/client_context.h>

#include <string>
#include <utility>

#include "chainclient/transaction/errors.h"
#include "chainclient/transaction/nonce.h"
#include "chainclient/transaction/proposal.h"
#include "chainclient/connection/rpc_error.h"
#include "chainclient/transaction/transaction.h"
#include "common/counters.h"
#include "common/log.h"
#include "wire/message_json.h"

namespace chainclient {

common::Result<std::vector<pb::TxOutput>> generateComplianceCheckTxOutput(std::string_view address,
                                                                          std::string_view amount) {
  // Holds one entry or none: with an empty address the loop below does not run and the amount is
  // not even parsed.
  std::vector<pb::TxDataAccount> planned;
  if (!address.empty()) {
    pb::TxDataAccount account;
    account.set_address(std::string(address));
    account.set_amount(std::string(amount));
    account.set_frozen_height(0);
    planned.push_back(std::move(account));
  }

  std::vector<pb::TxOutput> outputs;
  for (const pb::TxDataAccount& account : planned) {
    auto value = Amount::Parse(account.amount());
    if (!value) return common::Fail(ErrInvalidAmount());
    if (value->IsNegative()) return common::Fail("Invalid negative number");
    // A zero fee gives no output, rather than one with empty amount bytes, which is what
    // MagnitudeBytes returns for zero.
    if (value->IsZero()) continue;
    pb::TxOutput out;
    out.set_amount(value->MagnitudeBytes());
    out.set_to_addr(account.address());
    out.set_frozen_height(account.frozen_height());
    outputs.push_back(std::move(out));
  }
  return outputs;
}

common::Result<ComplianceCheckTxInput> generateComplianceCheckTxInput(const pb::UtxoOutput* utxos,
                                                                      const Amount& need,
                                                                      std::string_view initiator) {
  ComplianceCheckTxInput result;
  // An absent set leaves this text empty, which Amount::Parse refuses, so the call ends in the
  // error below and not in an empty input list.
  const std::string total_text = utxos != nullptr ? utxos->totalselected() : std::string();
  if (utxos != nullptr) {
    result.inputs =
        genPureTxInputs(std::vector<pb::Utxo>(utxos->utxolist().begin(), utxos->utxolist().end()));
  }
  auto total = Amount::Parse(total_text);
  if (!total) return common::Fail("Invalid utxoOutputs.TotalSelected: " + total_text);
  // Only a strict excess makes change: a total of 25 against a need of 10 gives 15, the single
  // byte 0x0f, while a total equal to the need leaves the change unset.
  if (*total > need) {
    pb::TxOutput change;
    change.set_amount((*total - need).MagnitudeBytes());
    change.set_to_addr(std::string(initiator));
    change.set_frozen_height(0);
    result.change = std::move(change);
  }
  return result;
}

common::Result<pb::Transaction> Proposal::genComplianceCheckTx() const {
  const ComplianceCheckConfig& cc = cfg->ComplianceCheck;
  const int64_t fee = cc.ComplianceCheckEndorseServiceFee;
  // Null without a pre-execution reply or without a selection in it;
  // generateComplianceCheckTxInput then fails, even for a zero fee.
  const pb::UtxoOutput* utxos =
      preResp && preResp->has_utxooutput() ? &preResp->utxooutput() : nullptr;
  const std::string initiator = getInitiator();

  auto outputs =
      generateComplianceCheckTxOutput(cc.ComplianceCheckEndorseServiceFeeAddr, std::to_string(fee));
  if (!outputs) return std::unexpected(outputs.error());

  auto inputs = generateComplianceCheckTxInput(utxos, Amount(fee), initiator);
  if (!inputs) return std::unexpected(inputs.error());

  // Reseeds the shared generator before GetNonce draws from it below.
  if (auto st = SetSeed(); !st) return common::Fail("Set seed failed", st.error());

  pb::Transaction tx;
  for (auto& in : inputs->inputs) *tx.add_tx_inputs() = std::move(in);
  // The fee comes first, so the change to the initiator sits after it.
  for (auto& out : *outputs) *tx.add_tx_outputs() = std::move(out);
  if (inputs->change) *tx.add_tx_outputs() = std::move(*inputs->change);
  tx.set_coinbase(false);
  tx.set_nonce(GetNonce());
  tx.set_timestamp(NowNanos());
  tx.set_version(txVersion);
  tx.set_initiator(initiator);
  // The bare initiator, not the account's auth-require entry.
  tx.add_auth_require(initiator);

  // Signing comes last, once the fields are filled in. The digest is looked at only for failure;
  // the signature itself goes into tx.
  auto digest = signTx(tx);
  if (!digest) return std::unexpected(digest.error());
  return tx;
}

namespace {
constexpr char kComplianceContext[] = "EndorserCall ComplianceCheck failed";
}  // namespace

// The transaction goes into a TxStatus with its chain name and travels as JSON text in
// requestdata. The fee transaction, if genTxToEndorse made one, travels beside it as a protobuf
// message.
common::Result<pb::EndorserRequest> Proposal::genComplianceCheckRequest(
    const pb::Transaction& tx) const {
  pb::TxStatus status;
  status.set_bcname(getChainName());
  *status.mutable_tx() = tx;
  auto json = wire::ToMessageJson(status);
  if (!json) {
    common::LogLine("json encode txStatus failed: " + json.error().text());
    return std::unexpected(json.error());
  }

  pb::EndorserRequest req;
  req.set_requestname(kComplianceCheckRequestName);
  req.set_bcname(getChainName());
  if (complianceCheckTx) *req.mutable_fee() = *complianceCheckTx;
  req.set_requestdata(std::move(*json));
  return req;
}

common::Error Proposal::NoComplianceEndorser() {
  // A client made under a configuration without compliance checks has no endorser
  // connection; there is nobody to ask.
  return common::Error::Wrap(kComplianceContext, common::Error("endorser connection not set"));
}

common::Result<pb::SignatureInfo> Proposal::readComplianceCheckReply(
    const grpc::Status& rpc, const pb::EndorserResponse& reply) const {
  // Counted before the status is examined, so failed calls are counted under their own code.
  common::CountChainCall("EndorserCall", rpc.error_code());
  if (!rpc.ok()) return common::Fail(kComplianceContext, RpcError(rpc));
  // An empty signature entry would only be refused later by the node, after
  // the fee transaction has already been handed to the endorser.
  if (!reply.has_endorsersign()) {
    return common::Fail(kComplianceContext, common::Error("endorser reply has no signature"));
  }
  return reply.endorsersign();
}

common::Result<pb::SignatureInfo> Proposal::complianceCheck(const pb::Transaction& tx) const {
  auto req = genComplianceCheckRequest(tx);
  if (!req) return std::unexpected(req.error());
  EndorserCalls* ec = xclient->ec();
  // Checked after the request is built, so an encoding error is reported ahead of a missing
  // endorser.
  if (ec == nullptr) return std::unexpected(NoComplianceEndorser());
  grpc::ClientContext ctx;
  pb::EndorserResponse reply;
  grpc::Status rpc = ec->EndorserCall(&ctx, *req, &reply);
  return readComplianceCheckReply(rpc, reply);
}

// Leaves the fee transaction in complianceCheckTx, where genComplianceCheckRequest picks it up;
// this must therefore run before complianceCheck. With the fee switched off the member is not
// touched.
common::Result<pb::Transaction> Proposal::genTxToEndorse() {
  if (cfg->ComplianceCheck.IsNeedComplianceCheckFee) {
    auto fee_tx = genComplianceCheckTx();
    if (!fee_tx) return std::unexpected(fee_tx.error());
    complianceCheckTx = std::move(*fee_tx);
  }
  return genTx();
}

void Proposal::addEndorsement(pb::Transaction& tx, pb::SignatureInfo endorsement) {
  // The endorser's signature goes first; signTx appends the initiator's.
  *tx.add_auth_require_signs() = std::move(endorsement);
}

common::Result<pb::Transaction> Proposal::genTxWithComplianceCheck() {
  auto tx = genTxToEndorse();
  if (!tx) return std::unexpected(tx.error());

  // The endorser sees the transaction before any endorsement is added to it. If it refuses, the
  // transaction is dropped and only the error goes back.
  auto endorsement = complianceCheck(*tx);
  if (!endorsement) return std::unexpected(endorsement.error());

  addEndorsement(*tx, std::move(*endorsement));
  return tx;
}

}  // namespace chainclient
