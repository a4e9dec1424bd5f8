#include "chainclient/transaction/sign.h"

#include <utility>

#include "chainclient/transaction/proposal.h"
#include "chainclient/transaction/transaction.h"
#include "wire/txhash/txhash.h"

namespace chainclient {

std::shared_ptr<pb::ContractResponse> lastContractResponse(const Proposal& p) {
  if (!p.preResp || !p.preResp->has_response()) return nullptr;
  const auto& responses = p.preResp->response().responses();
  if (responses.empty()) return nullptr;
  return std::make_shared<pb::ContractResponse>(responses[responses.size() - 1]);
}

common::Result<std::string> Proposal::signTx(pb::Transaction& tx) const {
  // The suite is the client's; the key text is read again for every signature so
  // that no key outlives the call.
  const crypto::CryptoClient& suite = xclient->suite();
  const Account& account = *request->initiatorAccount;
  auto key = suite.GetEcdsaPrivateKeyFromJsonStr(account.PrivateKey);
  if (!key) return std::unexpected(key.error());

  // The digest leaves out txid and both signature lists, so an endorser's
  // signature already attached does not change what the initiator signs.
  auto digest = wire::MakeTxDigestHash(tx);
  if (!digest) return std::unexpected(digest.error());

  auto signature = suite.SignECDSA(*key, *digest);
  if (!signature) return std::unexpected(signature.error());

  pb::SignatureInfo info;
  info.set_publickey(account.PublicKey);
  info.set_sign(std::move(*signature));

  tx.clear_initiator_signs();
  *tx.add_initiator_signs() = info;
  // Appending keeps an endorser's signature in front of the initiator's.
  *tx.add_auth_require_signs() = std::move(info);

  // The ID covers the signatures, so it comes last.
  auto id = wire::MakeTxId(tx);
  if (!id) return common::Fail("Make transaction ID failed.", id.error());
  tx.set_txid(std::move(*id));
  return std::move(*digest);
}

common::Result<Transaction> Proposal::GenCompleteTx() {
  if (!preResp) return common::Fail("proposal preResp can not be nil");

  auto tx = cfg->ComplianceCheck.IsNeedComplianceCheck ? genTxWithComplianceCheck() : genTx();
  if (!tx) return std::unexpected(tx.error());
  return completeTx(std::move(*tx));
}

common::Result<Transaction> Proposal::completeTx(pb::Transaction tx) {
  auto contract_response = lastContractResponse(*this);

  auto digest = signTx(tx);
  if (!digest) return std::unexpected(digest.error());

  Transaction record;
  record.Tx = std::make_shared<pb::Transaction>(std::move(tx));
  record.ContractResponse = std::move(contract_response);
  record.Bcname = getChainName();
  record.Fee = request->opt.fee;
  record.GasUsed = gasUsedOf(*this);
  record.DigestHash = std::move(*digest);
  return record;
}

}  // namespace chainclient
