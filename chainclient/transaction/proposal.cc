/*
 * Turns a request and the configuration into a pre-execution call and keeps the reply for the
 * assembly of the transaction. PreExecWithSelectUtxo builds one request, sends it through the
 * endorser when compliance checks are on and to the node otherwise, and passes the outcome to
 * checkPreExec. The replies stay in preResp and feePreResp; the second is filled only on the node
 * path, by a further call whose amount depends on the gas in the first. The gen steps build
 * messages and the read steps take in replies, while the calls themselves are made in
 * preExecThroughEndorser and preExecOnNode.
 */
#include "chainclient/transaction/proposal.h"

#include <grpcpp/grpcpp.h>

#include <utility>

#include "chainclient/transaction/amount.h"
#include "chainclient/transaction/errors.h"
#include "chainclient/connection/rpc_error.h"
#include "common/counters.h"
#include "common/go_quote.h"
#include "wire/message_json.h"

namespace chainclient {

namespace {

// fee + gas as decimal text, or nothing when the fee does not parse.
std::optional<std::string> AddGas(const std::string& fee, int64_t gas) {
  // The sum is made in Amount, so it is not bound to 64 bits: fee "10" and gas 25 give "35". An
  // empty fee does not parse and yields nothing, not the gas alone.
  auto sum = Amount::Parse(fee);
  if (!sum) return std::nullopt;
  return (*sum + Amount(gas)).ToDecimal();
}

// What a call reports on a client without a node connection (only test clients lack one).
grpc::Status NoNode() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "node connection not set");
}

}  // namespace

// Collects the digits in an unsigned 64-bit value and applies the sign at the end, because the
// lowest int64_t has a magnitude one larger than the highest. The error texts have the form of
// Go's strconv.ParseInt.
common::Result<int64_t> ParseInt64(const std::string& text) {
  auto syntax = [&] {
    return common::Fail("strconv.ParseInt: parsing " + common::GoQuoted(text) + ": invalid syntax");
  };
  auto range = [&] {
    return common::Fail("strconv.ParseInt: parsing " + common::GoQuoted(text) +
                        ": value out of range");
  };
  size_t i = 0;
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    i = 1;
  }
  // Catches the empty text as well as a sign with no digit after it.
  if (i >= text.size()) return syntax();
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return syntax();
    // Overflow ends the scan at once, so a bad character further on is not reached and the error
    // is the range one.
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v)) {
      return range();
    }
  }
  const uint64_t kLimit = uint64_t{1} << 63;
  if (!neg && v >= kLimit) return range();
  // Exactly 2^63 is allowed for negatives only: "-9223372036854775808" passes, while the same
  // digits without the minus are out of range.
  if (neg && v > kLimit) return range();
  // Negating as unsigned avoids signed overflow: for 2^63 the subtraction gives 2^63 again, which
  // converts to the lowest int64_t.
  if (neg) return static_cast<int64_t>(uint64_t{0} - v);
  return static_cast<int64_t>(v);
}

Proposal::Proposal(ChainAccess* x, const Request* r, const CommConfig* c)
    : xclient(x), request(r), cfg(c) {}

// The proposal keeps the three pointers without owning them, so client, request and configuration
// must outlive it. The request's initiatorAccount is not checked here, yet later steps dereference
// it and need it set.
common::Result<std::unique_ptr<Proposal>> Proposal::NewProposal(ChainAccess* xclient,
                                                                const Request* request,
                                                                const CommConfig* cfg) {
  if (xclient == nullptr || request == nullptr || cfg == nullptr) {
    return common::Fail("new proposal failed, parameters can not be nil");
  }
  std::unique_ptr<Proposal> p(new Proposal(xclient, request, cfg));
  // The configured version counts only with compliance checks on; otherwise it is fixed at 3.
  p->txVersion = cfg->ComplianceCheck.IsNeedComplianceCheck ? cfg->TxVersion : 3;
  return p;
}

std::string Proposal::getChainName() const {
  return request->opt.bcname.empty() ? std::string("xuper") : request->opt.bcname;
}

std::string Proposal::getInitiator() const {
  const Account& acc = *request->initiatorAccount;
  // The contract account acts as initiator only when compliance checks are off and it is not
  // merely paying the fee. In fee-only mode the plain address initiates, and the contract account
  // appears in genFeeSelectionRequest instead.
  if (!cfg->ComplianceCheck.IsNeedComplianceCheck && !request->opt.onlyFeeFromAccount &&
      acc.HasContractAccount()) {
    return acc.GetContractAccount();
  }
  return acc.Address;
}

// The amount that the UTXO selection for the initiator is asked to cover. A transfer of "3", a fee
// of "10" and an invoke amount of "5" give 18; in fee-only mode the fee is left out and the sum is
// 8, as the fee gets a selection of its own. Empty texts are skipped, because ParseInt64 would
// refuse them.
common::Result<int64_t> Proposal::calcTotalAmount() const {
  int64_t total = 0;
  auto add = [&total](const std::string& text) -> common::Status {
    auto v = ParseInt64(text);
    if (!v) return common::Fail(v.error());
    // A sum that leaves the 64-bit range is refused instead of wrapping round.
    if (__builtin_add_overflow(total, *v, &total)) return common::Fail(ErrInvalidAmount());
    return {};
  };
  if (!request->transferAmount.empty()) {
    if (auto st = add(request->transferAmount); !st) return common::Fail(st.error());
  }
  if (!request->opt.onlyFeeFromAccount && !request->opt.fee.empty()) {
    if (auto st = add(request->opt.fee); !st) return common::Fail(st.error());
  }
  if (!request->opt.contractInvokeAmount.empty()) {
    if (auto st = add(request->opt.contractInvokeAmount); !st) return common::Fail(st.error());
  }
  const auto& cc = cfg->ComplianceCheck;
  // Both switches must be on; the service fee is then added on top, with the same overflow check.
  if (cc.IsNeedComplianceCheck && cc.IsNeedComplianceCheckFee) {
    if (__builtin_add_overflow(total, cc.ComplianceCheckEndorseServiceFee, &total)) {
      return common::Fail(ErrInvalidAmount());
    }
  }
  return total;
}

common::Result<std::vector<pb::InvokeRequest>> Proposal::genInvokeRequests() const {
  // Tested before the module, so an invoke amount without a contract name is refused even when
  // there is nothing to invoke.
  if (request->contractName.empty() && !request->opt.contractInvokeAmount.empty()) {
    return common::Fail("can not set contract invoke amount");
  }
  std::vector<pb::InvokeRequest> out;
  // No module means no contract call: the list stays empty, and that is not an error.
  if (request->module.empty()) return out;
  pb::InvokeRequest ir;
  ir.set_module_name(request->module);
  ir.set_contract_name(request->contractName);
  ir.set_method_name(request->methodName);
  for (const auto& [k, v] : request->args) (*ir.mutable_args())[k] = v;
  ir.set_amount(request->opt.contractInvokeAmount);
  out.push_back(std::move(ir));
  return out;
}

common::Result<pb::InvokeRPCRequest> Proposal::genInvokeRPCRequest() const {
  auto requests = genInvokeRequests();
  if (!requests) return common::Fail(requests.error());
  pb::InvokeRPCRequest rpc;
  rpc.set_bcname(getChainName());
  for (auto& r : *requests) *rpc.add_requests() = std::move(r);
  rpc.set_initiator(getInitiator());
  // The endorser's entry comes first, the same place that addEndorsement gives its signature.
  if (cfg->ComplianceCheck.IsNeedComplianceCheck) {
    rpc.add_auth_require(cfg->ComplianceCheck.ComplianceCheckEndorseServiceAddr);
  }
  // Carries the contract account whenever one is set, even where getInitiator falls back to the
  // bare address.
  rpc.add_auth_require(request->initiatorAccount->GetAuthRequire());
  for (const auto& a : request->opt.otherAuthRequire) rpc.add_auth_require(a);
  return rpc;
}

// The address whose UTXOs are selected is the same identity that genInvokeRPCRequest names as
// initiator, since both come from getInitiator.
common::Result<pb::PreExecWithSelectUTXORequest> Proposal::genPreExecUtxoRequest() const {
  std::string address = getInitiator();
  auto total = calcTotalAmount();
  if (!total) return common::Fail(total.error());
  auto rpc = genInvokeRPCRequest();
  if (!rpc) return common::Fail(rpc.error());
  pb::PreExecWithSelectUTXORequest req;
  req.set_bcname(getChainName());
  req.set_address(address);
  req.set_totalamount(*total);
  *req.mutable_request() = std::move(*rpc);
  return req;
}

common::Result<pb::EndorserRequest> Proposal::genEndorserPreExecRequest(
    const pb::PreExecWithSelectUTXORequest& req) const {
  // The whole request travels as JSON text inside the endorser's envelope;
  // readEndorserPreExecReply decodes the answer from JSON in the same way.
  auto json = wire::ToMessageJson(req);
  if (!json) return common::Fail(json.error());
  pb::EndorserRequest ereq;
  ereq.set_requestname("PreExecWithFee");
  ereq.set_bcname(req.bcname());
  ereq.set_requestdata(std::move(*json));
  return ereq;
}

common::Status Proposal::NoEndorser() {
  // Only a client made under another configuration lacks the endorser.
  return common::Fail("EndorserCall PreExecWithFee failed",
                      common::Error("endorser connection not set"));
}

common::Status Proposal::readEndorserPreExecReply(const grpc::Status& st,
                                                  const pb::EndorserResponse& eresp) {
  common::CountChainCall("EndorserCall", st.error_code());
  if (!st.ok()) return common::Fail("EndorserCall PreExecWithFee failed", RpcError(st));
  // Decoded into a local first, so a reply that does not decode never reaches preResp.
  pb::PreExecWithSelectUTXOResponse pre;
  if (auto d = wire::FromMessageJson(eresp.responsedata(), &pre); !d) {
    return common::Fail(d.error());
  }
  preResp = std::move(pre);
  return {};
}

common::Status Proposal::readPreExecReply(const grpc::Status& st,
                                          pb::PreExecWithSelectUTXOResponse pre) {
  common::CountChainCall("PreExecWithSelectUTXO", st.error_code());
  if (!st.ok()) return common::Fail("PreExecWithSelectUTXO failed", RpcError(st));
  preResp = std::move(pre);
  return {};
}

bool Proposal::needsFeeSelection() const {
  return !cfg->ComplianceCheck.IsNeedComplianceCheck && request->opt.onlyFeeFromAccount;
}

common::Result<pb::UtxoInput> Proposal::genFeeSelectionRequest() const {
  // Reads the gas from preResp, so readPreExecReply has to come first; without a response in it
  // the gas counts as 0.
  int64_t gas = preResp && preResp->has_response() ? preResp->response().gas_used() : 0;
  auto need = AddGas(request->opt.fee, gas);
  if (!need) return common::Fail("invalid request fee", ErrInvalidAmount());
  pb::UtxoInput in;
  in.set_bcname(getChainName());
  in.set_address(request->initiatorAccount->GetContractAccount());
  in.set_totalneed(*need);
  return in;
}

common::Status Proposal::readFeeSelectionReply(const grpc::Status& st, pb::UtxoOutput out) {
  common::CountChainCall("SelectUTXO", st.error_code());
  if (!st.ok()) return common::Fail("SelectUTXO from contract account failed", RpcError(st));
  feePreResp = std::move(out);
  return {};
}

// Both paths end here. A reply can arrive intact and still carry a failed contract: the first
// response with a status of 400 or more turns success into an error.
common::Status Proposal::checkPreExec(common::Status st) {
  if (st && preResp && preResp->has_response()) {
    for (const auto& r : preResp->response().responses()) {
      if (r.status() >= 400) {
        st = common::Fail("contract invoke error status:" + std::to_string(r.status()) +
                          " message:" + r.message());
        break;
      }
    }
  }
  // Clears both replies on failure, so nothing can be assembled from half a result, for instance
  // when pre-execution succeeded but the fee selection after it did not.
  if (!st) {
    preResp.reset();
    feePreResp.reset();
  }
  return st;
}

common::Status Proposal::preExecThroughEndorser(const pb::PreExecWithSelectUTXORequest& req) {
  auto ereq = genEndorserPreExecRequest(req);
  if (!ereq) return common::Fail(ereq.error());
  EndorserCalls* ec = xclient->ec();
  if (ec == nullptr) return NoEndorser();
  grpc::ClientContext ctx;
  pb::EndorserResponse eresp;
  grpc::Status st = ec->EndorserCall(&ctx, *ereq, &eresp);
  return readEndorserPreExecReply(st, eresp);
}

common::Status Proposal::preExecOnNode(const pb::PreExecWithSelectUTXORequest& req) {
  {
    // A ClientContext serves a single call, hence the scope here and a fresh one for the fee
    // selection below.
    grpc::ClientContext ctx;
    pb::PreExecWithSelectUTXOResponse pre;
    NodeCalls* xc = xclient->xc();
    // A missing connection becomes an ordinary failed status, so it is counted and wrapped in
    // readPreExecReply like an error from the node.
    grpc::Status st = xc != nullptr ? xc->PreExecWithSelectUTXO(&ctx, req, &pre) : NoNode();
    if (auto read = readPreExecReply(st, std::move(pre)); !read) return read;
  }
  if (needsFeeSelection()) {
    auto in = genFeeSelectionRequest();
    if (!in) return common::Fail(in.error());
    grpc::ClientContext ctx;
    pb::UtxoOutput out;
    NodeCalls* xc = xclient->xc();
    grpc::Status st = xc != nullptr ? xc->SelectUTXO(&ctx, *in, &out) : NoNode();
    return readFeeSelectionReply(st, std::move(out));
  }
  return {};
}

// The qualified name reaches the file-local helper; a bare NoNode() would find this member and
// call itself without end.
grpc::Status Proposal::NoNode() { return chainclient::NoNode(); }

common::Status Proposal::PreExecWithSelectUtxo() {
  auto req = genPreExecUtxoRequest();
  if (!req) return common::Fail(req.error());
  return checkPreExec(cfg->ComplianceCheck.IsNeedComplianceCheck ? preExecThroughEndorser(*req)
                                                                 : preExecOnNode(*req));
}

}  // namespace chainclient
