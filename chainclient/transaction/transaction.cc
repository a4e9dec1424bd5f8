/*
 * Builds the unsigned transaction in genTx: it picks the UTXOs to spend, works out the initiator's
 * change, lays out the outputs and inputs, then fills in the header and copies the contract
 * results. Amounts pass between the steps as exact big numbers or decimal text and become
 * big-endian bytes in makeTxOutput. The first step that fails ends the assembly with its error, so
 * a caller never receives a partly filled transaction.
 */
#include "chainclient/transaction/transaction.h"

#include <chrono>
#include <optional>
#include <utility>

#include "chainclient/transaction/errors.h"
#include "chainclient/transaction/nonce.h"
#include "chainclient/transaction/proposal.h"

namespace chainclient {

namespace {

// Parses an amount text or yields the shared "invalid amount" error.
common::Result<Amount> ParseAmount(std::string_view text) {
  auto parsed = Amount::Parse(text);
  if (!parsed) return common::Fail(ErrInvalidAmount());
  return std::move(*parsed);
}

// Adds `text` to `sum` when it is non-empty.
common::Status AddOptional(Amount& sum, const std::string& text) {
  // Empty text means the option was not given and counts as nothing; ParseAmount would refuse it.
  if (text.empty()) return {};
  auto value = ParseAmount(text);
  if (!value) return std::unexpected(value.error());
  sum += *value;
  return {};
}

// Lets callers test the parts of the reply without checking for a missing one. The reference
// points into the proposal or to protobuf's static default, so it must not be kept past a change
// of preResp.
const pb::PreExecWithSelectUTXOResponse& PreResp(const Proposal& p) {
  return p.preResp ? *p.preResp : pb::PreExecWithSelectUTXOResponse::default_instance();
}

// The UTXOs the transaction spends and the total they are counted for.
struct UtxoSet {
  std::vector<pb::Utxo> utxos;
  Amount total;
};

// The two sources exclude each other: once a fee transaction exists, neither the reply's UTXOs nor
// those in feePreResp are used. For example, fee outputs of 400 to another address and 600 to the
// initiator give one UTXO with offset 1 and a total of 600.
common::Result<UtxoSet> ChooseUtxos(const Proposal& p) {
  UtxoSet set;
  if (p.complianceCheckTx) {
    // The fee transaction's change to the initiator is what this one spends;
    // its output to the endorser's fee address belongs to the endorser.
    const pb::Transaction& fee_tx = *p.complianceCheckTx;
    const std::string initiator = p.getInitiator();
    for (int i = 0; i < fee_tx.tx_outputs_size(); ++i) {
      const pb::TxOutput& out = fee_tx.tx_outputs(i);
      if (out.to_addr() != initiator) continue;
      pb::Utxo utxo;
      utxo.set_amount(out.amount());
      utxo.set_toaddr(out.to_addr());
      utxo.set_reftxid(fee_tx.txid());
      // The offset is the position among all outputs of the fee transaction, not among those kept,
      // because the input refers to that output by it.
      utxo.set_refoffset(i);
      set.total += Amount::FromMagnitudeBytes(out.amount());
      set.utxos.push_back(std::move(utxo));
    }
    return set;
  }

  const auto& reply = PreResp(p);
  // Without this part the total stays 0 and nothing is spent; any cost then makes the change
  // negative, and no change output is written.
  if (reply.has_utxooutput()) {
    // The node's stated total is used as it is; it is not added up from the list.
    auto total = ParseAmount(reply.utxooutput().totalselected());
    if (!total) return std::unexpected(total.error());
    set.total = std::move(*total);
    set.utxos.assign(reply.utxooutput().utxolist().begin(), reply.utxooutput().utxolist().end());
  }
  // The fee UTXOs of the contract account are spent too, but their total is
  // balanced by the fee change output, not by the initiator's change.
  if (p.feePreResp) {
    set.utxos.insert(set.utxos.end(), p.feePreResp->utxolist().begin(),
                     p.feePreResp->utxolist().end());
  }
  return set;
}

}  // namespace

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

common::Result<pb::TxOutput> makeTxOutput(std::string_view address, std::string_view amount) {
  auto value = ParseAmount(amount);
  if (!value) return std::unexpected(value.error());
  if (value->IsNegative()) return common::Fail(ErrInvalidAmount());
  pb::TxOutput out;
  // Zero has no magnitude bytes, so its amount is an empty string; 300 becomes the two bytes 01
  // 2c.
  out.set_amount(value->MagnitudeBytes());
  out.set_to_addr(std::string(address));
  out.set_frozen_height(0);
  return out;
}

std::vector<pb::TxInput> genPureTxInputs(const std::vector<pb::Utxo>& utxos) {
  std::vector<pb::TxInput> inputs;
  inputs.reserve(utxos.size());
  for (const pb::Utxo& utxo : utxos) {
    pb::TxInput in;
    in.set_ref_txid(utxo.reftxid());
    in.set_ref_offset(utxo.refoffset());
    in.set_from_addr(utxo.toaddr());
    in.set_amount(utxo.amount());
    in.set_frozen_height(0);
    inputs.push_back(std::move(in));
  }
  return inputs;
}

int64_t gasUsedOf(const Proposal& p) {
  const auto& reply = PreResp(p);
  return reply.has_response() ? reply.response().gas_used() : 0;
}

// With 1000 selected, a transfer of 5, a fee option of 10 and gas 300, the result is 685.
common::Result<std::string> calcSelfAmount(const Proposal& p, const Amount& totalSelected) {
  const requestOptions& opt = p.request->opt;
  Amount spent;
  if (auto st = AddOptional(spent, opt.contractInvokeAmount); !st)
    return std::unexpected(st.error());
  if (auto st = AddOptional(spent, p.request->transferAmount); !st) {
    return std::unexpected(st.error());
  }
  // In fee-from-account mode the fee and gas come out of the contract account's UTXOs, and
  // makeFeeTxOutput settles them there. Subtracting them here too would charge the initiator a
  // second time.
  if (!opt.onlyFeeFromAccount) {
    if (auto st = AddOptional(spent, opt.fee); !st) return std::unexpected(st.error());
    spent += Amount(gasUsedOf(p));
  }
  return (totalSelected - spent).ToDecimal();
}

// Does not depend on who pays: the fee output has the same size in both modes, and only the change
// calculation differs.
common::Result<Amount> calcAllFee(const Proposal& p) {
  Amount fee;
  if (auto st = AddOptional(fee, p.request->opt.fee); !st) return std::unexpected(st.error());
  fee += Amount(gasUsedOf(p));
  return fee;
}

common::Result<std::vector<pb::TxOutput>> makeFeeTxOutput(const Proposal& p) {
  auto fee = calcAllFee(p);
  if (!fee) return std::unexpected(fee.error());
  std::vector<pb::TxOutput> outputs;
  if (fee->Sign() <= 0) return outputs;

  auto fee_out = makeTxOutput(kFeeAddress, fee->ToDecimal());
  if (!fee_out) return std::unexpected(fee_out.error());
  outputs.push_back(std::move(*fee_out));

  if (p.request->opt.onlyFeeFromAccount && p.feePreResp) {
    // Parsed directly rather than through ParseAmount, because this failure has its own error
    // text. With 400 selected and a fee of 310, 90 goes back to the contract account; a selection
    // below the fee gives a negative difference, which makeTxOutput refuses.
    auto selected = Amount::Parse(p.feePreResp->totalselected());
    if (!selected) return common::Fail("invalid proposal feePreResp totalSelected");
    // Made even when the difference is zero: its amount is then empty.
    auto change = makeTxOutput(p.request->initiatorAccount->GetContractAccount(),
                               (*selected - *fee).ToDecimal());
    if (!change) return std::unexpected(change.error());
    outputs.push_back(std::move(*change));
  }
  return outputs;
}

common::Result<std::vector<pb::TxOutput>> generateMultiTxOutputs(const Proposal& p,
                                                                 const std::string& selfAmount,
                                                                 int64_t /*gasUsed*/) {
  auto change = ParseAmount(selfAmount);
  if (!change) return std::unexpected(change.error());

  const Request& req = *p.request;
  std::vector<pb::TxOutput> outputs;
  auto add = [&outputs](common::Result<pb::TxOutput> out) -> common::Status {
    if (!out) return std::unexpected(out.error());
    outputs.push_back(std::move(*out));
    return {};
  };

  // A target without an amount fails here with "invalid amount"; calcSelfAmount has let the empty
  // text pass as nothing spent.
  if (!req.transferTo.empty()) {
    if (auto st = add(makeTxOutput(req.transferTo, req.transferAmount)); !st) {
      return std::unexpected(st.error());
    }
  }
  if (!req.opt.contractInvokeAmount.empty()) {
    // The contract's name is the receiving address of the amount sent to it.
    if (auto st = add(makeTxOutput(req.contractName, req.opt.contractInvokeAmount)); !st) {
      return std::unexpected(st.error());
    }
  }
  // A negative change is dropped without an error, as when the reply selected no UTXOs but gas was
  // used.
  if (change->Sign() > 0) {
    if (auto st = add(makeTxOutput(p.getInitiator(), change->ToDecimal())); !st) {
      return std::unexpected(st.error());
    }
  }
  auto fees = makeFeeTxOutput(p);
  if (!fees) return std::unexpected(fees.error());
  for (auto& out : *fees) outputs.push_back(std::move(out));
  return outputs;
}

common::Result<pb::Transaction> Proposal::genTx() const {
  auto set = ChooseUtxos(*this);
  if (!set) return std::unexpected(set.error());

  auto self_amount = calcSelfAmount(*this, set->total);
  if (!self_amount) return std::unexpected(self_amount.error());

  const int64_t gas_used = gasUsedOf(*this);
  auto outputs = generateMultiTxOutputs(*this, *self_amount, gas_used);
  if (!outputs) return std::unexpected(outputs.error());

  auto inputs = genPureTxInputs(set->utxos);

  pb::Transaction tx;
  // The endorser must sign only when it is paid through a fee transaction;
  // the compliance switch alone does not put it here.
  if (complianceCheckTx) {
    tx.add_auth_require(cfg->ComplianceCheck.ComplianceCheckEndorseServiceAddr);
  }
  // For a contract account this entry is the account name, a slash and the signing address, while
  // the initiator field below holds the account name alone.
  tx.add_auth_require(request->initiatorAccount->GetAuthRequire());
  for (const auto& other : request->opt.otherAuthRequire) tx.add_auth_require(other);

  // Has to succeed before GetNonce is called below. It is also the last step that can fail, so
  // everything after it only fills in the message.
  if (auto st = SetSeed(); !st) return common::Fail("Set seed failed", st.error());

  for (auto& in : inputs) *tx.add_tx_inputs() = std::move(in);
  for (auto& out : *outputs) *tx.add_tx_outputs() = std::move(out);
  tx.set_desc(request->opt.desc);
  tx.set_coinbase(false);
  // The nonce is drawn before the clock is read for the timestamp.
  tx.set_nonce(GetNonce());
  tx.set_timestamp(NowNanos());
  tx.set_version(txVersion);

  const auto& reply = PreResp(*this);
  // Without a response part the three contract lists stay empty, which suits a transaction that
  // only moves funds.
  if (reply.has_response()) {
    const pb::InvokeResponse& resp = reply.response();
    tx.mutable_tx_inputs_ext()->CopyFrom(resp.inputs());
    tx.mutable_tx_outputs_ext()->CopyFrom(resp.outputs());
    tx.mutable_contract_requests()->CopyFrom(resp.requests());
  }
  // The same value selects the spendable fee change and receives the change output, so all three
  // name one party.
  tx.set_initiator(getInitiator());
  return tx;
}

}  // namespace chainclient
