// Proposal: carries one contract invocation from pre-execution with UTXO
// selection to a signed ledger transaction. Made per invocation, used by one
// thread, dropped after it. It points at its client (the node and endorser stubs
// and the crypto suite), request and configuration, which must outlive it.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chainclient/transaction/chain_access.h"
#include "chainclient/config/config.h"
#include "chainclient/transaction/request.h"
#include "chainclient/transaction/transaction_record.h"
#include "common/error.h"
#include "wire/proto/xchain.pb.h"
#include "wire/proto/xendorser.pb.h"

namespace chainclient {

// Base-10 64-bit parse with the error texts of a Go-style integer parser:
// `strconv.ParseInt: parsing "abc": invalid syntax` / `... value out of range`.
common::Result<int64_t> ParseInt64(const std::string& text);

class Proposal {
 public:
  static common::Result<std::unique_ptr<Proposal>> NewProposal(ChainAccess* xclient,
                                                               const Request* request,
                                                               const CommConfig* cfg);

  // The bcname option, or "xuper".
  std::string getChainName() const;
  // The contract account when compliance checks and fee-from-account are off
  // and the account has one; else the account's address.
  std::string getInitiator() const;
  common::Result<int64_t> calcTotalAmount() const;
  common::Result<std::vector<pb::InvokeRequest>> genInvokeRequests() const;
  common::Result<pb::InvokeRPCRequest> genInvokeRPCRequest() const;
  common::Result<pb::PreExecWithSelectUTXORequest> genPreExecUtxoRequest() const;
  // Pre-executes on the node (or through the endorser with compliance checks
  // on), selects the fee UTXOs in fee-from-account mode, checks the contract
  // statuses and keeps the reply in preResp.
  common::Status PreExecWithSelectUtxo();

  // The steps of PreExecWithSelectUtxo as requests and readers of their replies, with no
  // call inside, for a driver that makes the calls itself (the asynchronous query):
  // - on the node: the reply to genPreExecUtxoRequest's request, kept unless the call failed;
  //   then, when needsFeeSelection, the fee selection's request and its reply;
  // - through the endorser: its request for the pre-execution, and its reply;
  // - last, checkPreExec with the outcome of those steps: the contract's statuses are checked
  //   and, on any failure, the replies dropped. Each reader counts its call.
  common::Status readPreExecReply(const grpc::Status& st, pb::PreExecWithSelectUTXOResponse pre);
  bool needsFeeSelection() const;
  common::Result<pb::UtxoInput> genFeeSelectionRequest() const;
  common::Status readFeeSelectionReply(const grpc::Status& st, pb::UtxoOutput out);
  common::Result<pb::EndorserRequest> genEndorserPreExecRequest(
      const pb::PreExecWithSelectUTXORequest& req) const;
  common::Status readEndorserPreExecReply(const grpc::Status& st,
                                          const pb::EndorserResponse& eresp);
  common::Status checkPreExec(common::Status st);
  // What a call reports on a client without a node or an endorser connection.
  static grpc::Status NoNode();
  static common::Status NoEndorser();

  // Write path (transaction.cc, sign.cc, compliance.cc, invoke.cc).
  common::Result<pb::Transaction> genTx() const;
  common::Result<Transaction> GenCompleteTx();
  common::Result<std::string> signTx(pb::Transaction& tx) const;
  common::Result<pb::Transaction> genTxWithComplianceCheck();
  common::Result<pb::SignatureInfo> complianceCheck(const pb::Transaction& tx) const;
  common::Result<pb::Transaction> genComplianceCheckTx() const;
  common::Result<Transaction> Build();

  // The steps of GenCompleteTx with no call inside, for a driver that makes the endorser's
  // call itself (the asynchronous invoke):
  // - genTxToEndorse: with compliance checks on, the transaction the endorser is asked to
  //   sign (the fee transaction made and signed first when the endorser is paid);
  // - genComplianceCheckRequest and readComplianceCheckReply around the endorser's call;
  //   the endorser's signature then goes in front (addEndorsement);
  // - completeTx: the initiator's signature, the ID and the result record.
  common::Result<pb::Transaction> genTxToEndorse();
  common::Result<pb::EndorserRequest> genComplianceCheckRequest(const pb::Transaction& tx) const;
  common::Result<pb::SignatureInfo> readComplianceCheckReply(const grpc::Status& st,
                                                             const pb::EndorserResponse& reply) const;
  static void addEndorsement(pb::Transaction& tx, pb::SignatureInfo endorsement);
  common::Result<Transaction> completeTx(pb::Transaction tx);
  // What the endorser's call reports on a client without an endorser connection.
  static common::Error NoComplianceEndorser();

  ChainAccess* xclient = nullptr;
  const Request* request = nullptr;
  std::optional<pb::PreExecWithSelectUTXOResponse> preResp;
  std::optional<pb::UtxoOutput> feePreResp;
  std::optional<Transaction> tx;
  std::optional<pb::Transaction> complianceCheckTx;
  const CommConfig* cfg = nullptr;
  int32_t txVersion = 3;

 private:
  Proposal(ChainAccess* xclient, const Request* request, const CommConfig* cfg);
  common::Status preExecThroughEndorser(const pb::PreExecWithSelectUTXORequest& req);
  common::Status preExecOnNode(const pb::PreExecWithSelectUTXORequest& req);
};

}  // namespace chainclient
