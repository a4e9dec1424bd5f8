// Assembly of the unsigned ledger transaction from a pre-executed proposal:
// the UTXO inputs, the transfer, contract, change and fee outputs, and the
// steps genTx is built from. The steps only read the proposal; each call works
// on data owned by the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chainclient/transaction/amount.h"
#include "common/error.h"
#include "wire/proto/xchain.pb.h"
#include "wire/proto/xledger.pb.h"

namespace chainclient {

class Proposal;

// The receiver of every fee output.
inline constexpr char kFeeAddress[] = "$";

// The current time in nanoseconds since the Unix epoch: every transaction's
// timestamp, read after its nonce is drawn.
int64_t NowNanos();

// One output paying `amount` (decimal text) to the bytes of `address`. A text
// that does not parse, and a negative amount, give "invalid amount": writing
// the magnitude of a negative amount would turn a refund into a payment.
common::Result<pb::TxOutput> makeTxOutput(std::string_view address, std::string_view amount);

// One input per UTXO, in order: ref_txid, ref_offset, from_addr = toAddr, amount.
std::vector<pb::TxInput> genPureTxInputs(const std::vector<pb::Utxo>& utxos);

// gas_used of the pre-execution reply's response; 0 when either is absent.
int64_t gasUsedOf(const Proposal& p);

// The change left to the initiator out of `totalSelected`, as decimal text; it
// may be zero or negative. "invalid amount" when an amount option does not parse.
common::Result<std::string> calcSelfAmount(const Proposal& p, const Amount& totalSelected);

// The outputs in order: transfer, contract amount, change (when above 0), fee.
// `gasUsed` is not read: the fee step reads the gas itself.
common::Result<std::vector<pb::TxOutput>> generateMultiTxOutputs(const Proposal& p,
                                                                 const std::string& selfAmount,
                                                                 int64_t gasUsed);

// The fee option (when set) plus the gas used.
common::Result<Amount> calcAllFee(const Proposal& p);

// No output for a fee of 0 or less; else the fee to "$", followed in
// fee-from-contract-account mode by the fee change to the contract account.
common::Result<std::vector<pb::TxOutput>> makeFeeTxOutput(const Proposal& p);

}  // namespace chainclient
