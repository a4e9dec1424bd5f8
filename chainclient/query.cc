/*
 * Answers a contract query by pre-executing an invocation request and returning its last contract
 * response, with no transaction signed or posted; QueryWasmContract makes the request and
 * PreExecTx runs it.
 */
#include "chainclient/client.h"

#include <utility>

#include "chainclient/transaction/proposal.h"
#include "chainclient/transaction/sign.h"

namespace chainclient {

common::Result<Transaction> XClient::QueryWasmContract(
    const Account& from, const std::string& name, const std::string& method,
    std::map<std::string, std::string> args, std::vector<RequestOption> options) {
  auto req = NewInvokeContractRequest(&from, "wasm", name, method, std::move(args), options);
  if (!req) return common::Fail(req.error());
  return PreExecTx(*req);
}

common::Result<Transaction> XClient::PreExecTx(const Request& request) {
  auto proposal = Proposal::NewProposal(this, &request, cfg_);
  if (!proposal) return common::Fail(proposal.error());
  if (auto st = (*proposal)->PreExecWithSelectUtxo(); !st) return common::Fail(st.error());
  Transaction result;
  // The other fields keep their defaults, so callers must not expect a Tx, fee or gas here.
  result.ContractResponse = lastContractResponse(**proposal);
  return result;
}

}  // namespace chainclient
