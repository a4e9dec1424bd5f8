// The invoke driver: pre-execution, completion and submission of one
// contract call.
#include <grpcpp/client_context.h>

#include <string>
#include <utility>

#include "chainclient/client.h"
#include "chainclient/transaction/proposal.h"
#include "chainclient/connection/rpc_error.h"
#include "common/counters.h"
#include "common/internal_failure.h"

namespace chainclient {

InvokeResult XClient::InvokeWasmContract(const Account& from, const std::string& name,
                                         const std::string& method,
                                         std::map<std::string, std::string> args,
                                         std::vector<RequestOption> options) {
  auto request = NewInvokeContractRequest(&from, "wasm", name, method, std::move(args), options);
  if (!request) return InvokeResult{std::nullopt, request.error()};
  return Do(*request);
}

InvokeResult XClient::Do(const Request& request) {
  auto tx = GenerateTx(request);
  if (!tx) return InvokeResult{std::nullopt, tx.error()};
  if (request.opt.notPost) return InvokeResult{std::move(*tx), std::nullopt};
  auto posted = postTx(*tx->Tx, tx->Bcname);
  // A failed post still hands back the signed transaction with the error.
  return InvokeResult{std::move(*tx),
                      posted ? std::nullopt : std::optional<common::Error>(posted.error())};
}

common::Result<Transaction> XClient::GenerateTx(const Request& request) {
  auto proposal = Proposal::NewProposal(this, &request, &cfg());
  if (!proposal) return std::unexpected(proposal.error());
  return (*proposal)->Build();
}

common::Result<Transaction> Proposal::Build() {
  if (auto st = PreExecWithSelectUtxo(); !st) return std::unexpected(st.error());
  auto record = GenCompleteTx();
  if (!record) return std::unexpected(record.error());
  tx = *record;
  return record;
}

common::Status XClient::postTx(pb::Transaction& tx, const std::string& bcname) {
  pb::TxStatus status = postTxRequest(bcname, tx.txid());
  // The message borrows the transaction for the call instead of a copy of it (the fields
  // are written in field order whatever the order they were set in, so the bytes are those
  // of a copy); it goes back to the caller before anything else can happen.
  status.mutable_tx()->Swap(&tx);

  grpc::ClientContext ctx;
  pb::CommonReply reply;
  grpc::Status rpc = xc()->PostTx(&ctx, status, &reply);
  status.mutable_tx()->Swap(&tx);
  return readPostTxReply(rpc, reply);
}

pb::TxStatus XClient::postTxRequest(const std::string& bcname, const std::string& txid) {
  pb::TxStatus status;
  status.set_bcname(bcname);
  status.set_txid(txid);
  status.set_status(pb::UNCONFIRM);
  return status;
}

common::Status XClient::readPostTxReply(const grpc::Status& rpc, const pb::CommonReply& reply) {
  common::CountChainCall("PostTx", rpc.error_code());
  if (!rpc.ok()) return common::Fail("xuperclient post tx failed", RpcError(rpc));
  if (!reply.has_header()) throw common::InternalFailure("PostTx reply has no header");

  const int code = reply.header().error();
  if (code != pb::SUCCESS) {
    const std::string name = pb::XChainErrorEnum_IsValid(code)
                                 ? pb::XChainErrorEnum_Name(static_cast<pb::XChainErrorEnum>(code))
                                 : std::to_string(code);
    return common::Fail("Failed to post tx: " + name);
  }
  return {};
}

}  // namespace chainclient
