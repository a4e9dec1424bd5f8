// Temporary bodies for the write path. Each group drops out when its real file
// exists (CMake defines CHAINCLIENT_HAVE_<FILE>_CC): invoke.cc (drivers, postTx,
// Build), transaction.cc (genTx), sign.cc (GenCompleteTx, signTx), compliance.cc
// (genTxWithComplianceCheck, complianceCheck, genComplianceCheckTx). Delete this
// file once all four exist.
#include "chainclient/client.h"
#include "chainclient/proposal.h"

namespace chainclient {

namespace {
common::Error NotBuilt() { return common::Error("write path not built yet"); }
}  // namespace

#ifndef CHAINCLIENT_HAVE_INVOKE_CC
InvokeResult XClient::InvokeWasmContract(const Account&, const std::string&, const std::string&,
                                         const std::map<std::string, std::string>&,
                                         std::vector<RequestOption>) {
  return InvokeResult{std::nullopt, NotBuilt()};
}
InvokeResult XClient::Do(const Request&) { return InvokeResult{std::nullopt, NotBuilt()}; }
common::Result<Transaction> XClient::GenerateTx(const Request&) {
  return std::unexpected(NotBuilt());
}
common::Status XClient::postTx(const pb::Transaction&, const std::string&) {
  return std::unexpected(NotBuilt());
}

common::Result<Transaction> Proposal::Build() { return std::unexpected(NotBuilt()); }
#endif

#ifndef CHAINCLIENT_HAVE_TRANSACTION_CC
common::Result<pb::Transaction> Proposal::genTx() const { return std::unexpected(NotBuilt()); }
#endif

#ifndef CHAINCLIENT_HAVE_SIGN_CC
common::Result<Transaction> Proposal::GenCompleteTx() { return std::unexpected(NotBuilt()); }
common::Result<std::string> Proposal::signTx(pb::Transaction&) const {
  return std::unexpected(NotBuilt());
}
#endif

#ifndef CHAINCLIENT_HAVE_COMPLIANCE_CC
common::Result<pb::Transaction> Proposal::genTxWithComplianceCheck() {
  return std::unexpected(NotBuilt());
}
common::Result<pb::SignatureInfo> Proposal::complianceCheck(const pb::Transaction&) const {
  return std::unexpected(NotBuilt());
}
common::Result<pb::Transaction> Proposal::genComplianceCheckTx() const {
  return std::unexpected(NotBuilt());
}
#endif

}  // namespace chainclient
